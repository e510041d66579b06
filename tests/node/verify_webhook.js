// Verifies one delivery with the Standard Webhooks reference library, as any receiver would.
// Usage: node verify_webhook.js < FILE, where FILE holds {"secret": base64 of the secret's bytes,
// "headers": {name: value}, "body": text}. Prints "ok" and exits 0, or prints the library's
// complaint and exits 1.
const fs = require("fs");
const { Webhook } = require("standardwebhooks");

const input = JSON.parse(fs.readFileSync(0, "utf8"));
try {
  const payload = new Webhook(input.secret).verify(input.body, input.headers);
  process.stdout.write("ok " + JSON.stringify(payload) + "\n");
} catch (e) {
  process.stdout.write("refused: " + e.message + "\n");
  process.exit(1);
}
