// Drives the demo page the way a user does: open a session, list the
// certificates, sign the preset text with the first one, as many times as
// asked. Prints as JSON what the page shows: whether its advanced settings
// start hidden, the session line, the certificates, and for each signature
// the message and the PKCS#7; also the page's message for each code given.
// Usage: node run_demo.mjs <demo page url> [signatures] [codes JSON]
import { launchBrowser } from "./launch.mjs";

const [pageUrl, signatures = "1", codesText = "[]"] = process.argv.slice(2);
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.goto(pageUrl);
  const advanced = { open: await page.$eval("#advanced", details => details.open),
                     flagsVisible: await page.isVisible("#flags"),
                     flags: await page.inputValue("#flags") };
  const messages = await page.evaluate(codes => codes.map(code => window.messageFor(code)),
                                       JSON.parse(codesText));
  await page.click("#open");
  await page.waitForSelector("#list:not([disabled])", { timeout: 60000 });
  const session = await page.textContent("#session");
  await page.click("#list");
  await page.waitForSelector("#sign:not([disabled])", { timeout: 60000 });
  const certificates = await page.$$eval("#certs option", options => options.map(o => o.textContent));
  const signed = [];
  for (let i = 0; i < Number(signatures); ++i) {
    await page.click("#sign");
    // The page disables the button while it waits for the gateway.
    await page.waitForSelector("#sign:not([disabled])", { timeout: 120000 });
    signed.push({ message: await page.textContent("#message"),
                  messageClass: await page.getAttribute("#message", "class"),
                  result: await page.textContent("#result") });
  }
  const data = await page.inputValue("#data");
  console.log(JSON.stringify({ advanced, messages, session, certificates, data, signed }));
} finally {
  await browser.close();
}
