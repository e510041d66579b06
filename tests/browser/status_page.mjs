// The dispatcher's status page as a person sees it: the built `varno dispatcher run` on
// 127.0.0.1 with a fake relay, forge and slot (plain node servers), and Debian's chromium
// (headless, driven by playwright-core, never a browser of its own) showing GET /. Checks what
// is rendered after a dispatch, with a second request queued, and after the slot is freed and
// takes the queued one; an issue title that is markup stays text.
//
//   VARNO=build/varno node tests/browser/status_page.mjs
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

const VARNO = process.env.VARNO || "build/varno";
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const XSS = "<img src=x onerror=alert(1)>";
const BOUND_MS = 20000;

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (err) {
  console.error("playwright-core is missing: run scripts/install-deps (" + err.message + ")");
  process.exit(1);
}
if (!existsSync(CHROMIUM)) {
  console.error(`${CHROMIUM} is missing: run scripts/install-deps (Debian's chromium)`);
  process.exit(1);
}

function serve(handler) {
  return new Promise((resolve) => {
    const srv = createServer((req, res) => {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => handler(req, res, body));
    });
    srv.listen(0, "127.0.0.1", () => resolve(srv));
  });
}
const urlOf = (srv) => `http://127.0.0.1:${srv.address().port}`;
const json = (res, status, obj) => {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(obj));
};

// Polls cond until it holds or the bound passes.
async function waitFor(what, cond, bound = BOUND_MS) {
  const until = Date.now() + bound;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > until) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const cleanups = [];
let failed = false;
function check(ok, what, detail = "") {
  if (ok) {
    console.log("ok - " + what);
  } else {
    failed = true;
    console.log("not ok - " + what + (detail ? "\n  " + detail : ""));
  }
}

try {
  const relay = await serve((req, res) => { res.writeHead(200); res.end(); });
  const forge = await serve((req, res) => {
    if (req.method === "GET" && req.url.includes("/collaborators/")) return json(res, 200, { permission: "write" });
    if (req.method === "POST" && req.url.endsWith("/comments")) return json(res, 201, {});
    res.writeHead(404);
    res.end();
  });
  const slotPosts = [];
  const slot = await serve((req, res, body) => {
    if (req.method === "GET" && req.url === "/healthz") return json(res, 200, { slot: "varno-slot-1", status: "ok" });
    if (req.method === "POST" && req.url === "/wakeup") {
      slotPosts.push(JSON.parse(body));
      res.writeHead(200);
      return res.end();
    }
    res.writeHead(404);
    res.end();
  });
  for (const s of [relay, forge, slot]) cleanups.push(() => s.close());

  const home = mkdtempSync(join(tmpdir(), "varno-browser-"));
  cleanups.push(() => rmSync(home, { recursive: true, force: true }));
  const env = { ...process.env, HOME: home, VARNO_CREDENTIALS_PATH: join(home, "credentials.json") };
  for (const k of Object.keys(env)) if (k.startsWith("VARNO_DELIVERY") || k.startsWith("MATRIX_")) delete env[k];
  const disp = spawn(VARNO, ["dispatcher", "run", "--repo", "owner/name", "--port", "0",
    "--url", "http://127.0.0.1:9", "--relay", urlOf(relay),
    "--slot", "varno-slot-1=" + urlOf(slot), "--forgejo-url", urlOf(forge), "--forgejo-token", "t",
    "--state-file", join(home, "state.json"), "--busy-warn", "1s"], { env, stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  disp.stderr.on("data", (c) => (log += c));
  cleanups.push(() => disp.kill("SIGKILL"));
  const port = await waitFor("the dispatcher's listening line", () => {
    const m = /dispatcher: listening on \S*:(\d+)\n/.exec(log);
    return m && Number(m[1]);
  });
  const base = `http://127.0.0.1:${port}`;
  const post = (path, obj) => fetch(base + path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(obj) });
  const comment = (issue, text) => post("/wakeup", { event: "issue_comment", repo: "owner/name", issue, title: XSS, user: "alice", comment: text });

  const userData = mkdtempSync(join(tmpdir(), "varno-chromium-"));
  cleanups.push(() => rmSync(userData, { recursive: true, force: true }));
  let context;
  try {
    context = await chromium.launchPersistentContext(userData, {
      executablePath: CHROMIUM,
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync"],
      timeout: 60000,
    });
  } catch (err) {
    console.error("chromium did not start: " + err.message);
    throw err;
  }
  cleanups.unshift(() => context.close());
  const page = context.pages()[0] || (await context.newPage());
  const dialogs = [];
  page.on("dialog", (d) => { dialogs.push(d.message()); d.dismiss(); });
  const cells = (id) => page.$$eval(`#${id} tr`, (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));

  await page.goto(base + "/");
  let slots = await waitFor("the slot table", async () => {
    const rows = await cells("slots");
    return rows.length === 1 && rows[0][0] === "varno-slot-1" ? rows : null;
  });
  check(slots[0][1] === "free", "a free slot is shown free", JSON.stringify(slots));
  check((await cells("queue"))[0][0] === "empty", "an empty queue is shown empty");

  // A dispatch, and a second request that finds no free slot.
  check((await comment(5, "/claude fix the parser")).status === 200, "the first request is accepted");
  check((await comment(6, "/claude add tests")).status === 200, "the second request is accepted");
  slots = await waitFor("the slot busy with issue 5", async () => {
    const rows = await cells("slots");
    return rows[0] && rows[0][1] === "busy" && rows[0][2] === "owner/name#5" ? rows : null;
  });
  check(/\(for \d+s(, over 1s)?\)$/.test(slots[0][3]), "the slot shows since when it works", slots[0][3]);
  check(/^passed /.test(slots[0][5]), "the slot shows that its last check passed", slots[0][5]);
  const queue = await waitFor("the queued request", async () => {
    const rows = await cells("queue");
    return rows.length === 1 && rows[0][2] === "#6" ? rows : null;
  });
  check(queue[0][3] === XSS && queue[0][4] === "add tests", "the queue shows title and intent as text", JSON.stringify(queue));
  check(/\(for \d+s\)$/.test(queue[0][5]), "the queue shows since when a request waits", queue[0][5]);
  const events = await waitFor("the last events", async () => {
    const rows = await cells("events");
    return rows.some((r) => r[2] === "queued") ? rows : null;
  });
  const dispatched = events.find((r) => r[2] === "dispatched");
  check(dispatched && dispatched[3] === "owner/name#5" && dispatched[4] === XSS && dispatched[6] === "varno-slot-1",
    "the last events show the dispatch, its title as text", JSON.stringify(events));
  check((await page.locator("img").count()) === 0, "no title became an element");
  check((await page.locator("#summary").textContent()) === "1 of 1 slots busy, 1 queued", "the summary counts slots and queue");

  // The slot is freed and takes the queued request.
  check((await post("/slot/free", { slot: "varno-slot-1" })).status === 200, "the slot is freed");
  slots = await waitFor("the slot busy with issue 6", async () => {
    const rows = await cells("slots");
    return rows[0] && rows[0][1] === "busy" && rows[0][2] === "owner/name#6" ? rows : null;
  });
  check(slots[0][4] === "-", "no pull request is shown for the new work");
  // Busy longer than --busy-warn: how long, in red.
  const overdue = await waitFor("the slot marked busy too long", async () => {
    const cell = page.locator("#slots tr:first-child td:nth-child(4)");
    return (await cell.getAttribute("class")) === "busy-long" ? cell.textContent() : null;
  });
  check(/\(for \d+s, over 1s\)$/.test(overdue), "a slot busy too long says for how long", overdue);
  await waitFor("the queue to empty", async () => (await cells("queue"))[0][0] === "empty");
  check(slotPosts.length === 2 && slotPosts[1].issue === 6, "the slot got both requests in turn", JSON.stringify(slotPosts));
  check(dialogs.length === 0, "no script from a title ran", JSON.stringify(dialogs));
  const errorState = await page.locator("#state").getAttribute("class");
  check(errorState !== "error", "the page reached the dispatcher on every refresh");
} catch (err) {
  failed = true;
  console.log("not ok - " + (err && err.stack ? err.stack : err));
} finally {
  for (const c of cleanups) {
    try { await c(); } catch { /* already gone */ }
  }
}
console.log(failed ? "status page: FAILED" : "status page: all checks passed");
process.exit(failed ? 1 : 0);
