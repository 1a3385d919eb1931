"""The real gateway, logging at level 5, never writes a request secret: a
session is opened, every function that takes a key, an IV, a PIN, a password,
a PKCS#12 or a console code is called once with values of its own, and the
log files are then searched for those values."""

import base64
import json
import os
import secrets
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from gateway import (Gateway, IsolatedEnvironment, call, encode_parameter,  # noqa: E402
                     session_request)

ORIGIN = "https://trade.example"

# Every published function with a secret parameter, its keys in published
# order; a secret key is marked with a leading "*". The adapter's function
# table marks the same keys (its build checks them against the gateway's list).
FUNCTIONS_WITH_SECRETS = [
    ("RQCAPIExportPKCS12", ["strSubject", "Flags", "iKeyUsage", "*strPassword", "strFilePath",
                            "strFileName"]),
    ("RQCAPISymmetricEncrypt", ["iAlgor", "*strPasswd", "bData"]),
    ("RQCAPISymmetricDecrypt", ["iAlgor", "*strPasswd", "cipher"]),
    ("RQCAPIImportPKCS12Ex", ["*strPwd", "strFilePath", "strFileName", "friendly_name", "iFlags"]),
    ("RQCAPIPFXImportSC", ["*sBases64PFXFile", "*strPasswd", "strCSP", "iFlags"]),
    ("RQCAPIAuth", ["strData", "strSubject", "strProvider", "*strPin", "iFlags", "iKeyUsage"]),
    ("RQCAPI_ChangeP12Pwd", ["strPFXFilepath", "*strOldPwd", "*strNewPwd", "iFlags"]),
    ("RQCAPI_GetPFXCertCount", ["*sPFXfilepath", "*strPasswd"]),
    ("RQCAPI_CheckPFX", ["*sB64PFX", "*strPasswd", "strSubject", "iFlags", "iKeyUsage"]),
    ("RQCAPISymmetricRawKeyEncrypt", ["iAlgor", "*bRawKey", "*bRawIV", "bData"]),
    ("RQCAPISymmetricRawKeyDecrypt", ["iAlgor", "*bRawKey", "*bRawIV", "bCipher"]),
    ("RQCAPIImportPKCS12", ["*strPwd", "strFilePath", "strFileName", "iFlags"]),
    ("RQCAPICertConfig", ["bUserID", "*bConsoleCode", "iFlags"]),
    ("RQCAPIWPZP12XGetUserCertificate", ["*strPwd", "strFilePath", "strFileName"]),
    ("acceptPKCS7Ex", ["bCert", "*bPIN"]),
    ("RQCAPIP12XGetUserCertificate", ["*strPwd", "strFilePath", "strFileName"]),
    ("RQCAPISymmetricEncryptFile", ["iAlgor", "*strPasswd", "bSrcPath", "bDstPath"]),
    ("RQCAPISymmetricDecryptFile", ["iAlgor", "*strPasswd", "bSrcPath", "bDstPath"]),
    ("RQCAPIPFXImportSCEx", ["*sPFXfilepath", "*strPasswd", "strCSP", "*strPin", "iFlags"]),
    ("createPKCS10Ex", ["dn", "oid", "*bPIN"]),
    ("RQCAPIMZT_PFXSign", ["*sPFXfilepath", "*strPasswd", "data", "iFlags", "iKeyUsage"]),
]

INTEGER_KEYS = {"Flags", "iKeyUsage", "iFlags", "iAlgor"}


def secret_value(key, documents):
    """A value of the form the component expects, unique to this run."""
    token = secrets.token_hex(16)
    if key in ("bRawKey", "bRawIV"):
        return token.upper() + (secrets.token_hex(16).upper() if key == "bRawKey" else "")
    if key in ("sBases64PFXFile", "sB64PFX"):
        return base64.b64encode(b"PKCS12-" + secrets.token_bytes(45)).decode()
    if key == "sPFXfilepath":
        return os.path.join(documents, "key-%s.pfx" % token)
    return "pw-%s" % token


def ordinary_value(key, documents):
    if key == "iAlgor":
        return "2"  # a symmetric algorithm the component knows
    if key in INTEGER_KEYS:
        return "0"
    if key.lower().endswith(("path", "file", "filename")):
        return os.path.join(documents, "shown-%s-%s" % (key, secrets.token_hex(4)))
    return "shown-%s-%s" % (key, secrets.token_hex(4))


def written_files(root):
    """Everything the programs wrote that a person might read later: the log
    folder, and any log or dump file elsewhere in the environment."""
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            in_log_folder = os.path.basename(folder) == "log"
            if in_log_folder or name.endswith(".log") or "dump" in name.lower():
                found.append(path)
    return sorted(found)


class LogSecretsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = IsolatedEnvironment()
        cls.env.enable_logging(5)
        documents = os.path.join(cls.env.home, "Documents")
        os.makedirs(documents, exist_ok=True)
        cls.secrets = {}   # value -> "function key"
        cls.ordinary = {}  # "key: value" as the request display writes it
        cls.request_texts = []
        cls.replies = {}
        gateway = Gateway(cls.env).start()
        try:
            connection = gateway.connection(timeout=60)
            reply = call(connection, session_request("KelvaneEcho"), ORIGIN)
            if reply.get("result") != "0":
                raise AssertionError("the session did not open: %r" % reply)
            cls.session_id = reply["SessionID"]
            for function, keys in FUNCTIONS_WITH_SECRETS:
                request = {"SessionId": cls.session_id, "FunctionName": function}
                for marked in keys:
                    key = marked.lstrip("*")
                    if marked.startswith("*"):
                        value = secret_value(key, documents)
                        cls.secrets[value] = "%s %s" % (function, key)
                    else:
                        value = ordinary_value(key, documents)
                        if key not in INTEGER_KEYS:
                            cls.ordinary["%s: %s" % (key, value)] = function
                    request[key] = value
                cls.request_texts.append(json.dumps(request))
                cls.request_texts.append(encode_parameter(request))
                cls.replies[function] = call(connection, request, ORIGIN)
            call(connection, {"SessionId": cls.session_id, "FunctionName": "KelvaneForceRelease"},
                 ORIGIN)
            connection.close()
        finally:
            gateway.stop()
        cls.files = written_files(cls.env.root)
        cls.log = ""
        for path in cls.files:
            with open(path, errors="replace") as f:
                cls.log += f.read()

    @classmethod
    def tearDownClass(cls):
        cls.env.cleanup()

    def test_every_function_was_answered_and_its_ordinary_values_logged(self):
        self.assertTrue(self.files, "no log file was written")
        for function, _ in FUNCTIONS_WITH_SECRETS:
            self.assertIn("result", self.replies[function], function)
        for line, function in self.ordinary.items():
            self.assertIn(line, self.log, function)

    def test_no_secret_value_reaches_the_log(self):
        for value, where in self.secrets.items():
            self.assertNotIn(value, self.log, where)
        for _, keys in FUNCTIONS_WITH_SECRETS:
            for marked in keys:
                if marked.startswith("*"):
                    self.assertIn("%s: ******** (" % marked[1:], self.log)

    def test_no_request_text_reaches_the_log(self):
        for text in self.request_texts:
            self.assertNotIn(text, self.log)

    # A session id lets any page of the same origin drive the session: the
    # request display, the dispatcher and the release all mask it.
    def test_session_id_never_reaches_the_log(self):
        self.assertIn("Release Session id: ", self.log)
        self.assertNotIn(self.session_id, self.log)


if __name__ == "__main__":
    unittest.main()
