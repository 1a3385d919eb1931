// Drives the demo page the way a user does: open a session, list the
// certificates, sign the preset text with the first one. Prints the texts
// the page shows as JSON.
// Usage: node run_demo.mjs <demo page url>
import { launchBrowser } from "./launch.mjs";

const [pageUrl] = process.argv.slice(2);
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.goto(pageUrl);
  await page.click("#open");
  await page.waitForSelector("#list:not([disabled])", { timeout: 60000 });
  const session = await page.textContent("#session");
  await page.click("#list");
  await page.waitForSelector("#sign:not([disabled])", { timeout: 60000 });
  const certificates = await page.$$eval("#certs option", options => options.map(o => o.textContent));
  await page.click("#sign");
  await page.waitForFunction(() => document.getElementById("result").textContent !== "",
                             null, { timeout: 120000 });
  const result = await page.textContent("#result");
  const data = await page.inputValue("#data");
  console.log(JSON.stringify({ session, certificates, data, result }));
} finally {
  await browser.close();
}
