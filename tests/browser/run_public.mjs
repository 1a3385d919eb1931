// Loads a page of a public https site in headless Chromium and runs one
// gateway session from it, with or without the user's permission for the
// site to reach this device's loopback address.
// Usage: node run_public.mjs <page url> <page server port> <gateway port> <grant|deny> <requests JSON>
// Prints {replies} or {error}, the permission's states, why it could not be
// granted (if so) and the browser's console lines, as JSON.
//
// The site's name is mapped to the local page server by the host resolver.
// A page whose server answers on 127.0.0.1 is a loopback page to Chromium,
// which asks nothing when it calls another loopback port; so the page
// server's address and port are declared public, as a firm's web server on
// the internet is. HOME must hold the NSS database that trusts the gateway's
// authority and the site's test authority.
import { chromium } from "playwright-core";

const [pageUrl, pagePort, gatewayPort, permission, requestsText] = process.argv.slice(2);
const site = new URL(pageUrl);

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  // The flags of launch.mjs, then those that make the site public.
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         `--host-resolver-rules=MAP ${site.hostname} 127.0.0.1`,
         `--ip-address-space-overrides=127.0.0.1:${pagePort}=public`],
});
try {
  const context = await browser.newContext();
  // What the user's "Allow" in the browser's prompt grants. Without it a
  // headless browser has nobody to ask, which counts as a refusal. A page
  // that is not a secure context cannot be granted it at all.
  let grantError;
  if (permission === "grant") {
    try {
      await context.grantPermissions(["local-network-access"], { origin: site.origin });
    } catch (error) {
      grantError = error.message;
    }
  }
  const page = await context.newPage();
  const console_ = [];
  page.on("console", message => console_.push(message.text()));
  await page.goto(pageUrl);
  const outcome = await page.evaluate(async ([port, text]) => {
    const states = {};
    for (const name of ["loopback-network", "local-network"]) {
      try {
        states[name] = (await navigator.permissions.query({ name })).state;
      } catch (error) {
        states[name] = String(error);
      }
    }
    try {
      return { states, replies: await window.callSession(Number(port), JSON.parse(text)) };
    } catch (error) {
      return { states, error: String(error) };
    }
  }, [gatewayPort, requestsText]);
  console.log(JSON.stringify({ ...outcome, grantError, console: console_ }));
} finally {
  await browser.close();
}
