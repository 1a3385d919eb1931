// Loads a page in headless Chromium and runs one gateway call from it.
// Usage: node run_page.mjs <page url> <gateway port> <request JSON>
// Prints the decoded reply as JSON. A JSON array is a session: its requests
// are sent in order with the session id of the first reply, and the list of
// replies is printed. HOME must hold the NSS database that
// trusts the gateway's authority.
import { launchBrowser } from "./launch.mjs";

const [pageUrl, port, requestText] = process.argv.slice(2);
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.goto(pageUrl);
  const reply = await page.evaluate(([p, r]) => {
    const request = JSON.parse(r);
    return Array.isArray(request) ? window.callSession(Number(p), request)
                                  : window.callGateway(Number(p), request);
  }, [port, requestText]);
  console.log(JSON.stringify(reply));
} finally {
  await browser.close();
}
