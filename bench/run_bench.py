"""Measures the gateway against nginx and times sessions; see run_bench.sh.

1. A forwarded "RQ_GETVersion" on a live session, one keep-alive TLS
   connection: requests/s, median and p99 latency, next to nginx answering
   the same POST with a fixed body over the same certificate and TLS versions.
2. The time to open a session (first "KelvaneEcho") and to end one
   ("KelvaneForceRelease"), as a page sees it on a keep-alive connection.
3. The gateway's resident memory idle and with 32 live sessions.
4. A forwarded "RQCAPIAuth" (RSA 2048 and EC P-256 software keys in the
   user's personal store, no dialog flags): its median latency next to what
   the signature costs OpenSSL itself (`openssl speed`, the key loaded once)
   plus nginx's round trip of (1); the targets are set against that sum.
   For information, also next to the same PKCS#7 signature made in-process
   plus the gateway's forwarded call of (1), (A) with the key and
   certificate loaded once and (B) reading and decoding both from their
   files for every signature.
5. Session churn: the gateway's resident memory over thousands of cycles of
   a page's session (open with "KelvaneEcho", reach the component with
   "RQ_GETVersion", end with "KelvaneForceRelease"), each loading, using and
   unloading an adapter copy and its component object. Memory must stay flat:
   the growth between cycle 500 and the last cycle is compared with a bound
   (BENCH_CHURN_CYCLES, default 3000; BENCH_CHURN_BOUND_KIB, default 1024).
6. A subject filter of many alternatives: a forwarded "RQCAPIAuth" (software
   RSA key) whose filter has one alternative, and one whose filter has 2,000
   (the match last), on a gateway of its own that also sees a SoftHSM2 token
   with a certificate, so that reading the user's personal store asks the
   token. Each request reads the stores once whatever the number of
   alternatives; the figure is the extra time the 2,000 alternatives take.
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from gateway import (PORTS, Gateway, IsolatedEnvironment, call, form_body,  # noqa: E402
                     port_accepts, session_request)
from pki import Pki, SoftToken  # noqa: E402

NGINX_PORT = int(os.environ.get("BENCH_NGINX_PORT", "58443"))
WARMUP = int(os.environ.get("BENCH_WARMUP", "500"))
COUNT = int(os.environ.get("BENCH_COUNT", "10000"))
SESSION_ROUNDS = int(os.environ.get("BENCH_SESSION_ROUNDS", "64"))
# The gateway and nginx take turns this many times; the figures are the
# medians over the turns, so that one disturbed run does not decide.
TURNS = int(os.environ.get("BENCH_TURNS", "3"))
AUTH_WARMUP = int(os.environ.get("BENCH_AUTH_WARMUP", "20"))
AUTH_COUNT = int(os.environ.get("BENCH_AUTH_COUNT", "300"))
IMPORT_PFX = os.path.join(os.environ["KELVANE_BUILD_DIR"], "bin", "MZTKelvaneImportPfx")
AUTH_DATA = "bench data to sign"
STORE_SETTLE_S = float(os.environ.get("BENCH_STORE_SETTLE_S", "2.5"))
# BENCH_SECTIONS picks sections by number ("4", "1,4"); default all. The
# forwarded call of (1), gateway and nginx, is always measured when (4) runs,
# as (4) compares against it.
CHURN_CYCLES = int(os.environ.get("BENCH_CHURN_CYCLES", "3000"))
CHURN_BOUND_KIB = int(os.environ.get("BENCH_CHURN_BOUND_KIB", "1024"))
FILTER_ALTERNATIVES = 2000
FILTER_COUNT = int(os.environ.get("BENCH_FILTER_COUNT", "20"))
SECTIONS = {int(part) for part in os.environ.get("BENCH_SECTIONS", "1,2,3,4,5,6").split(",")
            if part.strip()}
ORIGIN = "https://bench.example"
# Targets: the forwarded call against nginx, and each signature against
# `openssl speed` plus nginx's round trip.
FORWARD_TARGET = 1.2
SIGN_TARGETS = {"RSA": 1.3, "EC": 1.6}
SPEED_SECONDS = os.environ.get("BENCH_SPEED_SECONDS", "3")

NGINX_CONF = """
worker_processes 1;
daemon off;
master_process on;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    keepalive_requests 1000000;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        location / {{
            return 200 '{body}';
        }}
    }}
}}
"""


def parse(line):
    line, _, body = line.partition(" body=")
    values = {"body": body}
    for part in line.split():
        key, _, value = part.partition("=")
        values[key] = value
    return values


def run_client(client, port, ca, host, body_file, warmup=None, count=None):
    out = subprocess.run([client, str(port), ca, host, ORIGIN, body_file,
                          str(WARMUP if warmup is None else warmup),
                          str(COUNT if count is None else count)],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError("client failed: " + out.stderr)
    return parse(out.stdout.strip())


def start_nginx(tmp, env, reply_body):
    https = os.path.join(env.data_folder, "https")
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(tmp=tmp, port=NGINX_PORT, body=reply_body,
                                  cert=os.path.join(https, "server-ecdsa.pem"),
                                  key=os.path.join(https, "server-ecdsa.key")))
    if port_accepts(NGINX_PORT):
        raise RuntimeError("port %d is taken" % NGINX_PORT)
    nginx = subprocess.Popen(["nginx", "-p", tmp, "-c", conf], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    deadline = time.time() + 10
    while not port_accepts(NGINX_PORT):
        if nginx.poll() is not None or time.time() > deadline:
            raise RuntimeError("nginx did not start: " + nginx.stderr.read().decode())
        time.sleep(0.05)
    return nginx


def stop_nginx(nginx):
    nginx.terminate()
    try:
        nginx.wait(10)
    except subprocess.TimeoutExpired:
        nginx.kill()
        nginx.wait()


def timed(connection, request):
    start = time.perf_counter()
    reply = call(connection, request, ORIGIN)
    return reply, (time.perf_counter() - start) * 1000.0


def ms(values):
    return "median %.2f ms, min %.2f ms, max %.2f ms" % (statistics.median(values), min(values),
                                                         max(values))


def make_signer(tmp, env, name, key_args):
    """A self-signed signing certificate whose key the import tool puts into
    a software container of the environment's user."""
    key = os.path.join(tmp, name + ".key.pem")
    cert = os.path.join(tmp, name + ".cert.pem")
    p12 = os.path.join(tmp, name + ".p12")
    subprocess.run(["openssl", "req", "-x509", "-nodes", "-days", "2", "-subj",
                    "/O=Kelvane Bench/CN=Bench %s" % name, "-addext",
                    "keyUsage=digitalSignature,nonRepudiation", "-keyout", key, "-out", cert]
                   + key_args, check=True, capture_output=True, timeout=120)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12,
                    "-passout", "pass:bench"], check=True, capture_output=True, timeout=60)
    subprocess.run([IMPORT_PFX, p12], input="bench\n", text=True, env=env.env, check=True,
                   capture_output=True, timeout=60)
    return cert, key


def der_copies(tmp, name, cert, key):
    """The certificate as DER and the key as an unencrypted DER PKCS#8: the
    forms the gateway reads from its store and key container."""
    cert_der = os.path.join(tmp, name + ".cert.der")
    key_der = os.path.join(tmp, name + ".key.p8")
    subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER", "-out", cert_der],
                   check=True, capture_output=True, timeout=60)
    subprocess.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key, "-outform", "DER",
                    "-out", key_der], check=True, capture_output=True, timeout=60)
    return cert_der, key_der


def profiled(name, pid):
    """perf record while the gateway is timed, when BENCH_PERF_DIR is set
    (<name>.data there). With everything on one CPU the whole CPU is
    recorded, client and kernel included, so that hand-offs between threads
    and processes show; otherwise every thread of the gateway."""
    folder = os.environ.get("BENCH_PERF_DIR")
    if not folder:
        return None
    os.makedirs(folder, exist_ok=True)
    cpu = os.environ.get("BENCH_PINNED_CPU")
    target = ["-a", "-C", cpu] if cpu else ["-p", str(pid)]
    # DWARF stacks: OpenSSL is built without frame pointers.
    recorder = subprocess.Popen(["perf", "record", "-q", "-F", "2000", "--call-graph",
                                 "dwarf,16384", "-o", os.path.join(folder, name + ".data")]
                                + target, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    return recorder


def stop_profile(recorder):
    if recorder is not None:
        recorder.send_signal(signal.SIGINT)
        recorder.wait(60)


def openssl_sign_us():
    """OpenSSL's own signing time per signature, in microseconds, for RSA 2048
    and ECDSA P-256 (`openssl speed`, which loads each key once)."""
    out = subprocess.run(["openssl", "speed", "-seconds", SPEED_SECONDS, "-mr", "rsa2048",
                          "ecdsap256"], capture_output=True, text=True, timeout=300, check=True)
    times = {}
    for line in out.stdout.splitlines():
        # "+F2:<index>:<bits>:<signs per second>:<verifies per second>" for RSA,
        # "+F4:..." for ECDSA.
        fields = line.split(":")
        if len(fields) >= 5 and fields[0] in ("+F2", "+F4"):
            times["RSA" if fields[0] == "+F2" else "EC"] = 1e6 / float(fields[3])
    if set(times) != {"RSA", "EC"}:
        raise RuntimeError("unexpected openssl speed output: " + out.stdout)
    return times


def auth_bench(signer, tmp, env, connection, session_id, gateway_pid):
    """Median latency of forwarded RQCAPIAuth requests (tls_bench) and of the
    same signature made in-process (sign_bench) twice: with the key and
    certificate loaded once, and reading and decoding both from their files
    for every signature as the gateway must. In microseconds."""
    client, sign_client = signer
    signers = {name: make_signer(tmp, env, name, key_args)
               for name, key_args in (("RSA", ["-newkey", "rsa:2048"]),
                                      ("EC", ["-newkey", "ec", "-pkeyopt",
                                              "ec_paramgen_curve:P-256"]))}
    # The component keeps a store's parsed certificates only once the store
    # folder has been unchanged for 2 s (file times are too coarse to trust
    # sooner). A user's store is that old between requests, so the timing
    # starts after that; a request within 2 s of a change to the store parses
    # every certificate in it again.
    time.sleep(STORE_SETTLE_S)
    results = {}
    for name, (cert, key) in signers.items():
        cert_der, key_der = der_copies(tmp, name, cert, key)
        request = {"SessionId": session_id, "FunctionName": "RQCAPIAuth", "strData": AUTH_DATA,
                   "strSubject": "CN=Bench " + name, "strProvider": "", "strPin": "",
                   "iFlags": "0", "iKeyUsage": "0"}
        reply = call(connection, request, ORIGIN)
        status = call(connection, {"SessionId": session_id, "FunctionName": "GetErrorCode"},
                      ORIGIN)["result"]
        if status != "0" or not reply.get("result"):
            raise RuntimeError("RQCAPIAuth (%s) failed: status %s" % (name, status))
        body_file = os.path.join(tmp, "auth-%s.txt" % name)
        with open(body_file, "w") as f:
            f.write(form_body(request))
        recorder = profiled("auth-" + name, gateway_pid)
        try:
            runs = [float(run_client(client, PORTS[0], env.authority_path(),
                                     "127.0.0.1:%d" % PORTS[0], body_file,
                                     AUTH_WARMUP, AUTH_COUNT)["median_us"])
                    for _ in range(TURNS)]
        finally:
            stop_profile(recorder)
        out = subprocess.run([sign_client, cert, key, AUTH_DATA, str(AUTH_WARMUP),
                              str(AUTH_COUNT * TURNS), cert_der, key_der], capture_output=True,
                             text=True, timeout=600, check=True)
        measured = parse(out.stdout.strip())
        results[name] = (statistics.median(runs), float(measured["median_us"]),
                         float(measured["files_median_us"]))
    return results


def forwarded_call(client, ca, tmp, session_id, nginx_too, env, gateway_pid):
    """Turns of forwarded RQ_GETVersion on the gateway (and nginx)."""
    body_file = os.path.join(tmp, "body.txt")
    with open(body_file, "w") as f:
        f.write(form_body({"SessionId": session_id, "FunctionName": "RQ_GETVersion",
                           "flag": "0"}))
    gw_runs, ng_runs = [], []
    nginx = None
    try:
        for turn in range(TURNS):
            recorder = profiled("forward", gateway_pid) if turn == 0 else None
            try:
                gw_runs.append(run_client(client, PORTS[0], ca, "127.0.0.1:%d" % PORTS[0],
                                          body_file))
            finally:
                stop_profile(recorder)
            if gw_runs[-1]["body"] != '{"result": "Mi4wLjIzLjExMDc="}':
                raise RuntimeError("unexpected gateway reply: " + gw_runs[-1]["body"])
            if not nginx_too:
                continue
            if nginx is None:
                nginx = start_nginx(tmp, env, gw_runs[-1]["body"])
            ng_runs.append(run_client(client, NGINX_PORT, ca, "127.0.0.1:%d" % NGINX_PORT,
                                      body_file))
    finally:
        if nginx is not None:
            stop_nginx(nginx)
    return gw_runs, ng_runs


def session_churn(connection, gateway):
    """RSS (KiB) after each 500 create/use/release cycles of a session."""
    samples = []
    for cycle in range(1, CHURN_CYCLES + 1):
        reply = call(connection, session_request("KelvaneEcho"), ORIGIN)
        assert reply["result"] == "0", reply
        session_id = reply["SessionID"]
        call(connection, {"SessionId": session_id, "FunctionName": "RQ_GETVersion", "flag": "0"},
             ORIGIN)
        call(connection, {"SessionId": session_id, "FunctionName": "KelvaneForceRelease"}, ORIGIN)
        if cycle % 500 == 0 or cycle == CHURN_CYCLES:
            samples.append((cycle, gateway.rss_kib()))
    return samples


def many_alternatives():
    """Median ms of a forwarded RQCAPIAuth with a one-alternative subject
    filter and with a 2,000-alternative one, a token being present."""
    env = IsolatedEnvironment()
    env.allow_origins(ORIGIN)
    tmp = tempfile.mkdtemp(prefix="kelvane-bench-filter-")
    gateway = None
    try:
        token = SoftToken(env.root, env.env, "benchcard")
        token.issue(Pki(os.path.join(env.root, "pki"), env.env), "benchcard",
                    "/O=Kelvane Bench/CN=Bench Card")
        make_signer(tmp, env, "RSA", ["-newkey", "rsa:2048"])
        gateway = Gateway(env).start()
        connection = gateway.connection(timeout=120)
        session_id = call(connection, session_request("KelvaneEcho"), ORIGIN)["SessionID"]
        time.sleep(STORE_SETTLE_S)
        many = "".join("CN=Nobody %d\t" % i for i in range(FILTER_ALTERNATIVES - 1))
        results = {}
        for label, subject in (("1", "CN=Bench RSA"), (str(FILTER_ALTERNATIVES),
                                                       many + "CN=Bench RSA")):
            request = {"SessionId": session_id, "FunctionName": "RQCAPIAuth",
                       "strData": AUTH_DATA, "strSubject": subject, "strProvider": "",
                       "strPin": "", "iFlags": "0", "iKeyUsage": "0"}
            times = []
            for _ in range(FILTER_COUNT):
                reply, elapsed = timed(connection, request)
                if not reply.get("result"):
                    raise RuntimeError("RQCAPIAuth with %s alternatives failed" % label)
                times.append(elapsed)
            results[label] = times
        connection.close()
        return results
    finally:
        if gateway is not None:
            gateway.stop()
        env.cleanup()
        shutil.rmtree(tmp, ignore_errors=True)


def medians(runs):
    return {key: statistics.median(float(run[key]) for run in runs)
            for key in ("rps", "median_us", "p99_us")}


def main(client, sign_client):
    env = IsolatedEnvironment()
    # The benchmark's page is one the machine's allow-list names, so no
    # consent dialog is asked for.
    env.allow_origins(ORIGIN)
    tmp = tempfile.mkdtemp(prefix="kelvane-bench-")
    gateway = Gateway(env).start()
    try:
        ca = env.authority_path()
        idle_kib = gateway.rss_kib()
        connection = gateway.connection()
        missed = []
        print("MZTKelvane bench (%d turns of %d requests after %d warm-up, one keep-alive TLS"
              " connection per turn; sections %s)"
              % (TURNS, COUNT, WARMUP, ",".join(str(n) for n in sorted(SECTIONS))))

        # (1) Forwarded call on a live session, gateway and nginx; (4)
        # compares against both.
        gw = ng = None
        if 1 in SECTIONS or 4 in SECTIONS:
            reply, _ = timed(connection, session_request("KelvaneEcho"))
            session_id = reply["SessionID"]
            gw_runs, ng_runs = forwarded_call(client, ca, tmp, session_id, True, env,
                                              gateway.process.pid)
            call(connection, {"SessionId": session_id, "FunctionName": "KelvaneForceRelease"},
                 ORIGIN)
            gw = medians(gw_runs)
            ng = medians(ng_runs)
            ratio = gw["median_us"] / ng["median_us"]
            print("(1) forwarded RQ_GETVersion on a live session (medians over the turns)")
            print("    gateway: %8.0f req/s  median %7.1f us  p99 %7.1f us"
                  % (gw["rps"], gw["median_us"], gw["p99_us"]))
            print("    nginx:   %8.0f req/s  median %7.1f us  p99 %7.1f us"
                  % (ng["rps"], ng["median_us"], ng["p99_us"]))
            print("    per turn, median us gateway/nginx: " + ", ".join(
                "%s/%s" % (g["median_us"], n["median_us"]) for g, n in zip(gw_runs, ng_runs)))
            print("    median ratio gateway/nginx: %.3f (target <= %.1f)"
                  % (ratio, FORWARD_TARGET))
            if ratio > FORWARD_TARGET:
                missed.append("forwarded-call ratio")

        # (2) Opening and ending sessions.
        if 2 in SECTIONS:
            opened, ended = [], []
            for _ in range(SESSION_ROUNDS):
                reply, open_ms = timed(connection, session_request("KelvaneEcho"))
                assert reply["result"] == "0", reply
                _, end_ms = timed(connection, {"SessionId": reply["SessionID"],
                                               "FunctionName": "KelvaneForceRelease"})
                opened.append(open_ms)
                ended.append(end_ms)
            print("(2) session open (first KelvaneEcho): %s (target < 20 ms)" % ms(opened))
            print("    session end (KelvaneForceRelease): %s" % ms(ended))
            if statistics.median(opened) >= 20:
                missed.append("session creation")

        # (3) Memory with 32 live sessions, each having reached its component.
        ids = []
        for _ in range(32 if 3 in SECTIONS else 1 if 4 in SECTIONS else 0):
            reply, _ = timed(connection, session_request("KelvaneEcho"))
            ids.append(reply["SessionID"])
            call(connection, {"SessionId": reply["SessionID"], "FunctionName": "RQ_GETVersion",
                              "flag": "0"}, ORIGIN)
        full_kib = gateway.rss_kib()

        # (4) Signing through the gateway against the same work in-process.
        auth = speed = None
        if 4 in SECTIONS:
            auth = auth_bench((client, sign_client), tmp, env, connection, ids[0],
                              gateway.process.pid)
            speed = openssl_sign_us()
        for session_id in ids:
            call(connection, {"SessionId": session_id, "FunctionName": "KelvaneForceRelease"},
                 ORIGIN)
        released_kib = gateway.rss_kib()
        connection.close()

        if 3 in SECTIONS:
            print("(3) resident memory: idle %.1f MB, 32 live sessions %.1f MB (target < 150 MB),"
                  " after releasing them %.1f MB"
                  % (idle_kib / 1024.0, full_kib / 1024.0, released_kib / 1024.0))
            if full_kib / 1024.0 >= 150:
                missed.append("memory")
        if auth is not None:
            print("(4) forwarded RQCAPIAuth, software key, no dialog flags (medians, %d turns of %d;"
                  " both signers imported, then the store left unchanged for %.1f s)"
                  % (TURNS, AUTH_COUNT, STORE_SETTLE_S))
            print("    reference: OpenSSL's own signature (openssl speed) plus nginx's round trip"
                  " of (1), %.1f us" % ng["median_us"])
            for name, (gateway_us, loaded_us, files_us) in auth.items():
                reference = speed[name] + ng["median_us"]
                ratio = gateway_us / reference
                print("    %-3s gateway %7.1f us; openssl speed %6.1f us + nginx = %6.1f us,"
                      " ratio %.3f (target <= %.1f)"
                      % (name, gateway_us, speed[name], reference, ratio, SIGN_TARGETS[name]))
                if ratio > SIGN_TARGETS[name]:
                    missed.append("%s signing ratio" % name)
            print("    for information, the same PKCS#7 in-process plus the gateway's forwarded"
                  " call of (1), %.1f us:" % gw["median_us"])
            print("    A: key and certificate loaded once; B: both read and decoded from their"
                  " files for every signature")
            for name, (gateway_us, loaded_us, files_us) in auth.items():
                print("    %-3s A %6.1f us, ratio %.3f; B %6.1f us, ratio %.3f"
                      % (name, loaded_us, gateway_us / (loaded_us + gw["median_us"]), files_us,
                         gateway_us / (files_us + gw["median_us"])))
        if 5 in SECTIONS:
            connection = gateway.connection()
            samples = session_churn(connection, gateway)
            connection.close()
            print("(5) resident memory over %d session cycles (open, RQ_GETVersion, release):"
                  % CHURN_CYCLES)
            print("    " + ", ".join("%d: %.1f MB" % (cycle, kib / 1024.0)
                                     for cycle, kib in samples))
            first = next((kib for cycle, kib in samples if cycle >= 500), samples[0][1])
            growth = samples[-1][1] - first
            per_cycle = growth * 1024.0 / max(1, samples[-1][0] - 500)
            print("    growth from cycle 500 to %d: %d KiB (%.0f bytes per cycle; bound %d KiB)"
                  % (samples[-1][0], growth, per_cycle, CHURN_BOUND_KIB))
            if growth > CHURN_BOUND_KIB:
                missed.append("memory over session cycles")
        return missed
    finally:
        gateway.stop()
        env.cleanup()
        shutil.rmtree(tmp, ignore_errors=True)


def run_all(client, sign_client):
    missed = main(client, sign_client)
    if 6 in SECTIONS:
        results = many_alternatives()
        print("(6) forwarded RQCAPIAuth, subject filter of 1 and of %d alternatives (token"
              " present, %d requests each):" % (FILTER_ALTERNATIVES, FILTER_COUNT))
        for label, times in results.items():
            print("    %5s alternatives: %s" % (label, ms(times)))
    print("targets: " + ("all met" if not missed else "MISSED: " + ", ".join(missed)))
    return 0


if __name__ == "__main__":
    sys.exit(run_all(sys.argv[1], sys.argv[2]))
