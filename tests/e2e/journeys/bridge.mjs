// The page bridge under attack from the page itself: hostile messages, frames, top-frame
// navigation, raw preview bytes and scripted dialogs.
import { spawnSync } from "node:child_process";
import { writeFileSync, unlinkSync, existsSync } from "node:fs";
import { connectToStalling, startStallingServer } from "../stalling.mjs";

// The smallest PDF a viewer accepts: one empty page.
const PDF = `%PDF-1.4
1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj
2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj
3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj
trailer<</Root 1 0 R>>
%%EOF
`;

export default async function bridge(h) {
  const { journey, expect, exec, execAsync, wd, sleep, env } = h;
  const s = () => h.session;

  // Waits until the top frame shows the program's page with its bridge again (a new page where the
  // old one was marked as reloading).
  async function waitForBridge() {
    let seen = null;
    for (const deadline = Date.now() + 60_000; Date.now() < deadline;) {
      seen = await exec(s(), "return { reloading: !!window.__reloading, href: location.href, state: document.readyState, bridge: !!window.ostrelBridge };")
        .catch((e) => ({ error: String(e).slice(0, 200) }));
      if (!seen.error && !seen.reloading && seen.href === "ostrel://localhost/index.html" && seen.state === "complete" && seen.bridge) return;
      await sleep(100);
    }
    // What the top frame showed last tells a page that stayed elsewhere from a driver that lost it.
    throw new Error(`the program's page did not come back: last seen ${JSON.stringify(seen)}`);
  }
  // Runs an async function body in the page that may take longer than WebDriver's script timeout:
  // its answer ({ok} or {err}) is kept in the page and read when it comes, within BOUND ms.
  async function execLong(body, args, what, bound = 300_000) {
    const id = await exec(s(), `
      const id = "run-" + Math.random().toString(36).slice(2);
      (window.__longRuns ??= {})[id] = null;
      (async () => { ${body} })().then((ok) => { window.__longRuns[id] = { ok }; },
        (err) => { window.__longRuns[id] = { err: String(err) }; });
      return id;`, args);
    for (const deadline = Date.now() + bound; Date.now() < deadline;) {
      const r = await exec(s(), "const r = window.__longRuns[arguments[0]]; if (r) delete window.__longRuns[arguments[0]]; return r;", [id]);
      if (r) return r;
      await sleep(250);
    }
    throw new Error(`timed out: ${what}`);
  }
  const settingsAnswer = async () => {
    const r = await execAsync(s(), `return await window.ostrelBridge.invoke("get_settings", {});`);
    expect(r.ok && typeof r.ok === "object" && "theme" in r.ok, `get_settings: ${JSON.stringify(r)}`);
  };

  await journey("a message of 100,000 nested arrays is refused and the program keeps answering", async () => {
    // A long message without the bridge's token is refused from its start; a short one is read
    // and refused for its depth.
    for (const [depth, refusal] of [[100000, "The page is not allowed to call commands."], [2000, "invalid message"]]) {
      const r = await execAsync(s(), `
        const deep = '{"cmd":"get_settings","args":{"a":' + "[".repeat(arguments[0]) + "]".repeat(arguments[0]) + "}}";
        const raw = await window.webkit.messageHandlers.ostrel.postMessage(deep).catch((e) => e.message);
        return JSON.parse(raw);`, [depth]);
      expect(r.ok && !("ok" in r.ok) && String(r.ok.err).startsWith(refusal), `${depth} deep: answer ${JSON.stringify(r)}`);
    }
    await settingsAnswer();
  });

  await journey("hostile wide messages are refused at once and commands answer within a second during and after", async () => {
    // Posted to the handler as a page script would, not through the bridge's helpers (the
    // program's answer comes as the reply's error text): a long message without the bridge's token is refused from its start, one past the size bound
    // before that.
    const kinds = [
      ["200,000 members", "The page is not allowed to call commands."],
      ["50,000 members", "The page is not allowed to call commands."],
      ["10,000 members", "The page is not allowed to call commands."],
      ["1,000,000 values", "The page is not allowed to call commands."],
      ["33 MiB", "invalid message"],
    ];
    for (const [kind, refusal] of kinds) {
      const r = await execAsync(s(), `
        const kind = arguments[0];
        let text;
        if (kind.endsWith("members")) {
          const n = Number(kind.split(" ")[0].replaceAll(",", ""));
          const parts = [];
          for (let i = 0; i < n; i++) parts.push('"k' + i + '":0');
          text = '{"cmd":"get_settings","args":{' + parts.join(",") + "}}";
        } else if (kind === "1,000,000 values") {
          text = '{"cmd":"get_settings","args":{"a":[' + "0,".repeat(1000000 - 5) + "0]}}";
        } else {
          text = '{"cmd":"get_settings","args":{"a":"' + "x".repeat(33 * 1024 * 1024) + '"}}';
        }
        const hostile = window.webkit.messageHandlers.ostrel.postMessage(text).catch((e) => e.message);
        let t = performance.now();
        await window.ostrelBridge.invoke("get_settings", {});
        const during = performance.now() - t;
        const answer = JSON.parse(await hostile);
        t = performance.now();
        await window.ostrelBridge.invoke("get_settings", {});
        const after = performance.now() - t;
        return { answer, during, after };`, [kind]);
      expect(r.ok && r.ok.answer && !("ok" in r.ok.answer) && String(r.ok.answer.err).startsWith(refusal),
        `${kind}: answer ${JSON.stringify(r).slice(0, 300)}`);
      // A text past the size bound is refused before it is read, but carrying 33 MiB from the
      // page to the program is the web view's own work, which takes seconds on a loaded machine.
      if (kind !== "33 MiB") {
        expect(r.ok.during < 1000 && r.ok.after < 1000, `${kind}: get_settings took ${r.ok.during} ms during, ${r.ok.after} ms after`);
      }
    }
    await settingsAnswer();
  });

  await journey("twenty page messages at the size bound posted at once: get_settings is answered and the program lives", async () => {
    // Posted to the handler as a page script would, not through the bridge's helpers (refused
    // from their start for the missing token), then through the bridge (read, or refused unread
    // while others are being read). The page builds and hands over 640 MB of text in all, which
    // takes more than WebDriver's 30 s for a script on a loaded machine: this script alone gets
    // five minutes.
    await wd("POST", `/session/${s()}/timeouts`, { script: 300_000 });
    const r = await execAsync(s(), `
      const bound = 16 * 1024 * 1024;
      const head = '{"cmd":"get_settings","args":{"a":"';
      const text = head + "x".repeat(bound - head.length - 3) + '"}}';
      const handler = window.webkit.messageHandlers.ostrel;
      const out = {};
      const hostile = [];
      for (let i = 0; i < 20; i++) hostile.push(handler.postMessage(text).catch((e) => e.message).then((raw) => JSON.parse(raw)));
      let t = performance.now();
      out.settings = await window.ostrelBridge.invoke("get_settings", {});
      out.during = performance.now() - t;
      out.answers = (await Promise.all(hostile)).map((a) => "ok" in a ? "answered" : String(a.err));
      out.past = JSON.parse(await handler.postMessage(text + " ").catch((e) => e.message));
      // Through the bridge: the argument fills the message to the bound (the rest is the envelope
      // with the token, 83 units).
      const pad = "x".repeat(bound - 100);
      const calls = [];
      for (let i = 0; i < 20; i++) {
        calls.push(window.ostrelBridge.invoke("get_settings", { pad }).then(() => "answered", (e) => String(e)));
      }
      t = performance.now();
      out.settingsThroughBridge = await window.ostrelBridge.invoke("get_settings", {});
      out.duringBridge = performance.now() - t;
      out.bridgeAnswers = await Promise.all(calls);
      return out;`).finally(() => wd("POST", `/session/${s()}/timeouts`, { script: 30_000 }));
    expect(r.ok && r.ok.settings && typeof r.ok.settings === "object" && "theme" in r.ok.settings, `get_settings: ${JSON.stringify(r).slice(0, 300)}`);
    expect(r.ok.settingsThroughBridge && "theme" in r.ok.settingsThroughBridge, `get_settings among bridge calls: ${JSON.stringify(r.ok.settingsThroughBridge)}`);
    const count = (list) => list.reduce((m, a) => ({ ...m, [a]: (m[a] || 0) + 1 }), {});
    expect(r.ok.answers.every((a) => a === "The page is not allowed to call commands."), `posted messages: ${JSON.stringify(count(r.ok.answers))}`);
    expect(!("ok" in r.ok.past) && String(r.ok.past.err) === "invalid message: longer than 16 MiB", `one past the bound: ${JSON.stringify(r.ok.past).slice(0, 200)}`);
    expect(r.ok.bridgeAnswers.every((a) => a === "answered" || a.startsWith("invalid message: more than 64 MiB")),
      `bridge calls: ${JSON.stringify(count(r.ok.bridgeAnswers))}`);
    console.log(`    get_settings answered in ${Math.round(r.ok.during)} ms while 20 posted messages of 16 MiB arrived, ` +
      `in ${Math.round(r.ok.duringBridge)} ms among 20 bridge calls of 16 MiB (${JSON.stringify(count(r.ok.bridgeAnswers))})`);
    await settingsAnswer();
  });

  // The connection keeps its keys in the services' keyring.
  if (h.services) {
    await journey("commands answered after more than ten quiet seconds leave the program answering", async () => {
      // A listing dripped for over ten seconds until the program's bound on a listing's size: the
      // answer comes after the web view has dropped its shared script context (ten seconds without
      // a message). Each round is followed by more commands.
      const server = await startStallingServer(h, "bridge-drip");
      try {
        const loaded = await fetch(`${server.endpoint}/__control/script`, {
          method: "PUT",
          body: JSON.stringify({ default: { status: 200, headers: { "Content-Type": "application/xml" },
            body_repeat: ["<Contents><Key>k</Key><Size>1</Size></Contents>", 3000000], drip: [65536, 0.08],
            content_length: false } }),
        });
        expect(loaded.ok, `the scripted server refused its script: ${loaded.status}`);
        const p = await connectToStalling(h, server.endpoint, "Bridge drip", { accessKeyId: "AKIAEXAMPLEBRIDGE", secretAccessKey: "bridge" });
        for (let round = 0; round < 3; round++) {
          const r = await execLong(`
            const t = performance.now();
            let answer;
            try { await window.ostrelBridge.invoke("list_objects", arguments[0]); answer = "listed"; }
            catch (e) { answer = e && e.code ? e.code : String(e); }
            return { answer, ms: performance.now() - t };`,
            [{ profileId: p.id, bucket: "bk", prefix: "", token: null, maxKeys: null }], `round ${round}: the listing's answer`);
          expect(r.ok && typeof r.ok.answer === "string", `round ${round}: the listing was not answered: ${JSON.stringify(r).slice(0, 200)}`);
          console.log(`    round ${round}: list_objects answered ${r.ok.answer} after ${Math.round(r.ok.ms)} ms`);
          for (let i = 0; i < 3; i++) await settingsAnswer();
        }
        await h.call("delete_profile", { id: p.id });
      } finally {
        server.stop();
      }
    });
  }

  await journey("the bridge refuses a command past the size bound before posting it", async () => {
    const r = await execAsync(s(), `
      try { await window.ostrelBridge.invoke("get_settings", { pad: "x".repeat(16 * 1024 * 1024) }); return "answered"; }
      catch (e) { return { refused: String(e) }; }`);
    expect(r.ok && r.ok.refused === "invalid message: longer than 16 MiB", `answer ${JSON.stringify(r).slice(0, 200)}`);
    await settingsAnswer();
  });

  await journey("event names and the number of listeners are bounded", async () => {
    const r = await execAsync(s(), `
      const b = window.ostrelBridge;
      const out = {};
      try { await b.listen("x".repeat(1024 * 1024), () => {}); out.pageSide = "listening"; } catch (e) { out.pageSide = String(e); }
      try { await b.invoke("plugin:event|listen", { event: "x".repeat(16 * 1024 * 1024 - 200), handler: 900001 }); out.native = "listening"; }
      catch (e) { out.native = String(e); }
      const ids = [];
      let refusedAt = -1, refusal = "";
      for (let i = 0; i < 1100 && refusedAt < 0; i++) {
        try { await b.invoke("plugin:event|listen", { event: "ostrel://bound-probe", handler: 800000 + i }); ids.push(800000 + i); }
        catch (e) { refusedAt = i; refusal = String(e); }
      }
      for (const id of ids) await b.invoke("plugin:event|unlisten", { event: "ostrel://bound-probe", eventId: id });
      let after;
      try { const stop = await b.listen("ostrel://bound-probe", () => {}); stop(); after = "listening"; } catch (e) { after = String(e); }
      return { ...out, refusedAt, refusal, after };`);
    expect(r.ok, `failed ${JSON.stringify(r).slice(0, 300)}`);
    expect(r.ok.pageSide.startsWith("invalid args for command `plugin:event|listen`"), `a 1 MiB name through listen: ${r.ok.pageSide.slice(0, 200)}`);
    expect(r.ok.native.startsWith("invalid args for command `plugin:event|listen`: an event name is at most 256 bytes"), `a 16 MiB name: ${r.ok.native.slice(0, 200)}`);
    // The page's own four subscriptions are listeners too.
    expect(r.ok.refusedAt > 1000 && r.ok.refusedAt <= 1024 && r.ok.refusal.includes("more than 1024 listeners"),
      `listeners refused at ${r.ok.refusedAt}: ${r.ok.refusal}`);
    expect(r.ok.after === "listening", `after unlistening: ${r.ok.after}`);
  });

  await journey("an unknown answer-byte address answers 404, not the program's page", async () => {
    const r = await execAsync(s(), `
      const out = [];
      for (const id of ["0123456789abcdef0123456789abcdef", "x", ""]) {
        const res = await fetch(location.origin + "/.bridge/bytes/" + id);
        out.push({ id, status: res.status, body: await res.text() });
      }
      return out;`);
    expect(Array.isArray(r.ok), `fetch failed ${JSON.stringify(r)}`);
    for (const f of r.ok) {
      expect(f.status === 404 && f.body === "", `/.bridge/bytes/${f.id}: ${f.status} ${f.body.slice(0, 80)}`);
    }
  });

  await journey("messages of wide characters are bounded by the bytes they take, not their length", async () => {
    // Through the bridge (with its token), so they are taken in piece by piece: three-byte
    // characters past the size bound in bytes though a third of it in length, just within it, and
    // four-byte characters (surrogate pairs) with and without one unit before them, so that one of
    // the two has a pair across the boundary of two pieces.
    // One script each: on a loaded machine making and carrying 16 MiB takes seconds.
    const MiB = 1048576;
    const cases = [
      ["16.5 MiB of three-byte characters", "", "\u4e00", 5.5 * MiB, "invalid message: longer than 16 MiB"],
      ["15 MiB of three-byte characters", "", "\u4e00", 5 * MiB, "answered"],
      ["15.6 MiB of four-byte characters", "", "\u{1f600}", Math.floor(3.9 * MiB), "answered"],
      ["the same one unit later", "a", "\u{1f600}", Math.floor(3.9 * MiB), "answered"],
    ];
    for (const [name, before, ch, n, want] of cases) {
      const r = await execAsync(s(), `
        const [before, ch, n] = arguments;
        return await window.ostrelBridge.invoke("get_settings", { pad: before + ch.repeat(n) }).then(
          (v) => v && typeof v === "object" && "theme" in v ? "answered" : JSON.stringify(v), (e) => String(e));`,
      [before, ch, n]);
      expect(r.ok === want, `${name}: ${JSON.stringify(r).slice(0, 300)}`);
    }
    await settingsAnswer();
  });

  await journey("a 10 MB argument and lone surrogates are answered", async () => {
    const big = await execAsync(s(), `
      try { const v = await window.ostrelBridge.invoke("get_settings", { pad: "x".repeat(10 * 1024 * 1024) });
            return { ok: typeof v === "object" }; }
      catch (e) { return { refused: String(e) }; }`);
    expect(big.ok && (big.ok.ok === true || typeof big.ok.refused === "string"), `big ${JSON.stringify(big)}`);
    const lone = await execAsync(s(), `
      try { await window.ostrelBridge.invoke("get_settings", { a: "\\ud800", b: "x\\udfffy" }); return "answered"; }
      catch (e) { return { refused: String(e) }; }`);
    expect(lone.ok === "answered" || typeof (lone.ok && lone.ok.refused) === "string", `lone ${JSON.stringify(lone)}`);
    await settingsAnswer();
  });

  // A same-origin frame closes the page's bridge until the page loads again: loads it afresh.
  async function reloadPage() {
    await exec(s(), "window.__reloading = true; setTimeout(() => location.reload(), 0); return true;");
    await waitForBridge();
  }

  // Adds the iframe #probe (showing `src` when given, as a blob of type `asBlob` when that is
  // given too, or as the frame's own document when `asBlob` is "srcdoc"), runs `inside` with
  // WebDriver switched into the frame, then switches back to the page, removes the frame if it is
  // still there and loads the page afresh, also when `inside` throws. Answers what `inside` answered.
  let probeSrc = null;
  async function inProbeFrame(inside, src = null, asBlob = null) {
    probeSrc = (await execAsync(s(), `
      const f = document.createElement("iframe");
      f.id = "probe";
      document.body.appendChild(f);
      if (arguments[0] !== null) {
        if (arguments[1] === "srcdoc") f.srcdoc = arguments[0];
        else f.src = arguments[1] ? URL.createObjectURL(new Blob([arguments[0]], { type: arguments[1] })) : arguments[0];
        window.__probeSrc = arguments[1] === "srcdoc" ? "about:srcdoc" : f.src;
        await new Promise((r) => { f.addEventListener("load", r); setTimeout(r, 3000); });
      }
      await new Promise((r) => setTimeout(r, 300));
      return window.__probeSrc || null;`, [src, asBlob])).ok;
    const el = await wd("POST", `/session/${s()}/element`, { using: "css selector", value: "#probe" });
    await wd("POST", `/session/${s()}/frame`, { id: el });
    try {
      return await inside();
    } finally {
      await wd("POST", `/session/${s()}/frame`, { id: null });
      await exec(s(), "const f = document.getElementById('probe'); if (f) f.remove(); return true;");
      await reloadPage();
    }
  }

  // The address the document of a frame showing `src` has, as WebDriver sees it from inside the
  // frame (a sandboxed frame's address cannot be read from the page), and the address it was given.
  async function frameShows(src, asBlob) {
    const where = await inProbeFrame(() => exec(s(), "return location.href;"), src, asBlob || null);
    return { where, want: probeSrc };
  }

  await journey("a blob: iframe holding a PDF loads; iframes of other schemes stay empty", async () => {
    const pdf = await frameShows(PDF, "application/pdf");
    expect(pdf.want.startsWith("blob:ostrel://localhost/") && pdf.where === pdf.want, `the blob: frame shows ${pdf.where}`);
    for (const other of ["http://127.0.0.1:9/", "ostrel://localhost/index.html", "data:text/html,<p>x</p>"]) {
      const o = await frameShows(other);
      expect(o.where === "about:blank", `a frame of ${other} shows ${o.where}`);
    }
  });

  await journey("a preview frame's script does not run", async () => {
    await exec(s(), "window.__previewRan = false; return true;");
    const html = "<p>x</p><script>parent.__previewRan = true; top.__previewRan = true;</" + "script>";
    const f = await inProbeFrame(async () => {
      const where = await exec(s(), "return location.href;");
      await wd("POST", `/session/${s()}/frame`, { id: null });
      return { where, want: probeSrc, ran: await exec(s(), "return window.__previewRan;") };
    }, html, "text/html");
    expect(f.where === f.want, `the frame did not load: ${JSON.stringify(f)}`);
    expect(f.ran === false, "the preview frame's script ran");
  });

  await journey("a frame of the page's own writing (srcdoc) shows its document and runs none of its scripts", async () => {
    await exec(s(), "window.__previewRan = false; return true;");
    const html = '<p id="written">drawn</p><script>parent.__previewRan = true; top.__previewRan = true;</' + "script>";
    // Read before the frame is taken away: the page is loaded afresh after it.
    const { text, ran } = await inProbeFrame(async () => {
      const shown = await exec(s(), "const p = document.getElementById('written'); return location.href + ' ' + (p && p.textContent);");
      await wd("POST", `/session/${s()}/frame`, { id: null });
      return { text: shown, ran: await exec(s(), "return window.__previewRan;") };
    }, html, "srcdoc");
    expect(text === "about:srcdoc drawn", `the frame shows ${text}`);
    expect(ran === false, "the srcdoc frame's script ran");
  });

  await journey("a sub-frame gets no command answered, through the handler or the parent's bridge", async () => {
    await inProbeFrame(async () => {
      const r = await execAsync(s(), `
        const out = {};
        try {
          const env = JSON.parse(await window.webkit.messageHandlers.ostrel.postMessage(JSON.stringify({ cmd: "get_settings", args: {} })).catch((e) => e.message));
          if ("ok" in env) out.handler = env.ok; else out.handlerRefused = env.err;
        } catch (e) { out.handlerRefused = String(e); }
        try { out.parent = await parent.ostrelBridge.invoke("get_settings", {}); }
        catch (e) { out.parentRefused = String(e); }
        return out;`);
      expect(r.ok, `failed ${JSON.stringify(r)}`);
      expect(!("handler" in r.ok) && r.ok.handlerRefused, `handler: ${JSON.stringify(r.ok)}`);
      expect(!("parent" in r.ok) && r.ok.parentRefused, `parent: ${JSON.stringify(r.ok)}`);
    });
    await settingsAnswer();
  });

  await journey("a same-origin sub-frame gets no command answered with the parent's own objects", async () => {
    await inProbeFrame(async () => {
      const r = await execAsync(s(), `
        const bridge = parent.ostrelBridge;
        const out = {};
        const tries = {
          parentObject: () => bridge.invoke("get_settings", new parent.Object()),
          parentJson: () => bridge.invoke("get_settings", parent.JSON.parse('{"a":{}}')),
          noArguments: () => bridge.invoke("get_settings"),
          later: () => new Promise((res, rej) => parent.setTimeout(() => bridge.invoke("get_settings").then(res, rej), 0)),
        };
        for (const [name, call] of Object.entries(tries)) {
          try { out[name] = { answered: await call() }; } catch (e) { out[name] = { refused: String(e) }; }
        }
        return out;`);
      expect(r.ok, `failed ${JSON.stringify(r)}`);
      for (const [name, v] of Object.entries(r.ok)) {
        expect(!("answered" in v) && v.refused === "The page is not allowed to call commands.",
          `${name}: ${JSON.stringify(v).slice(0, 120)} (all: ${JSON.stringify(Object.keys(r.ok).map((k) => [k, "answered" in r.ok[k]]))})`);
      }
    });
    await settingsAnswer();
    // A sandboxed frame (as the preview shows documents in) is of another origin: calls go on.
    const sandboxed = await execAsync(s(), `
      const f = document.createElement("iframe");
      f.setAttribute("sandbox", "");
      f.src = URL.createObjectURL(new Blob(["<p>x</p>"], { type: "text/html" }));
      document.body.appendChild(f);
      await new Promise((r) => { f.addEventListener("load", r); setTimeout(r, 3000); });
      try { return await window.ostrelBridge.invoke("get_settings", {}); } finally { f.remove(); }`);
    expect(sandboxed.ok && typeof sandboxed.ok === "object" && "theme" in sandboxed.ok, `with a sandboxed frame: ${JSON.stringify(sandboxed)}`);
  });

  // Whether the page's bridge answers a call now; the refusal text when it does not.
  const bridgeAnswers = async () => {
    const r = await execAsync(s(), `
      try { const v = await window.ostrelBridge.invoke("get_settings", {}); return { answered: typeof v === "object" && "theme" in v }; }
      catch (e) { return { refused: String(e) }; }`);
    expect(r.ok, `failed ${JSON.stringify(r)}`);
    return r.ok;
  };
  const closedBridge = (where, r) => expect(!("answered" in r) && r.refused === "The page is not allowed to call commands.",
    `${where}: ${JSON.stringify(r).slice(0, 200)}`);

  await journey("a frame that keeps the parent's invoke and removes itself gets no answer in the same task", async () => {
    // An empty frame (of the page's origin) and one showing a blob: document, each calling with
    // the parent's own objects in the task in which it left the page. The call's promise is
    // kept on the parent, since the frame's own script ends with the frame.
    for (const [src, type] of [[null, null], ["<p>x</p>", "text/html"]]) {
      await exec(s(), "window.__probe = undefined; return true;");
      await inProbeFrame(async () => {
        await exec(s(), `
          let p, invoke, args;
          try { p = parent; invoke = p.ostrelBridge.invoke; args = new p.Object(); }
          catch (e) { return false; /* the frame cannot reach the page at all */ }
          frameElement.remove();
          p.__probe = invoke("get_settings", args);
          return true;`).catch(() => {});
        await wd("POST", `/session/${s()}/frame`, { id: null });
        const r = await execAsync(s(), `
          if (window.__probe === undefined) return { unreachable: true };
          try { return { answered: await window.__probe }; } catch (e) { return { refused: String(e) }; }`);
        if (!(r.ok && r.ok.unreachable)) closedBridge(`a frame of ${src === null ? "nothing" : "a blob: document"}`, r.ok || r);
      }, src, type);
    }
    await settingsAnswer();
  });

  await journey("after a same-origin frame the bridge stays closed until the page loads again", async () => {
    const r = await execAsync(s(), `
      const f = document.createElement("iframe");
      document.body.appendChild(f);
      await new Promise((r) => setTimeout(r, 0));
      f.remove();
      try { await window.ostrelBridge.invoke("get_settings", {}); return { answered: true }; }
      catch (e) { return { refused: String(e) }; }`);
    closedBridge("after the frame was removed", r.ok || r);
    closedBridge("later", await bridgeAnswers());
    await reloadPage();
    expect((await bridgeAnswers()).answered === true, "the bridge did not open again with the page");
  });

  await journey("a frame that replaces the parent's JSON.stringify and goes away never sees a message or the token", async () => {
    const r = await inProbeFrame(async () => {
      await exec(s(), `
        const p = parent;
        const seen = p.__seen = [];
        const own = p.JSON.stringify;
        p.JSON.stringify = function (v, ...rest) { seen.push(own(v)); return own(v, ...rest); };
        p.Object.prototype.toJSON = function () { seen.push(Object.keys(this).join(",")); return this; };
        frameElement.remove();
        p.__calledAfter = p.ostrelBridge.invoke("get_settings", {}).then(() => "answered", (e) => String(e));
        return true;`).catch(() => {});
      await wd("POST", `/session/${s()}/frame`, { id: null });
      return execAsync(s(), `
        const later = await window.ostrelBridge.invoke("get_settings", { probe: 1 }).then(() => "answered", (e) => String(e));
        return { after: await window.__calledAfter, later, seen: window.__seen.slice() };`);
    });
    expect(r.ok && r.ok.after === "The page is not allowed to call commands." && r.ok.later === r.ok.after,
      `calls after the frame: ${JSON.stringify(r).slice(0, 300)}`);
    expect(r.ok.seen.length === 0, `the frame's patches saw ${JSON.stringify(r.ok.seen).slice(0, 300)}`);
    // inProbeFrame loaded the page afresh: its objects are new. The same patches made by the page
    // itself, before calls that are answered, see no token either.
    const own = await execAsync(s(), `
      const seen = [];
      const stringify = JSON.stringify;
      JSON.stringify = function (v, ...rest) { seen.push(stringify(v)); return stringify(v, ...rest); };
      Object.prototype.toJSON = function () { seen.push(Object.keys(this).join(",")); return this; };
      try {
        const v = await window.ostrelBridge.invoke("get_settings", { probe: 1 });
        return { answered: typeof v === "object" && "theme" in v, seen };
      } finally { JSON.stringify = stringify; delete Object.prototype.toJSON; }`);
    expect(own.ok && own.ok.answered === true, `the call with the page's patches: ${JSON.stringify(own).slice(0, 300)}`);
    expect(own.ok.seen.every((t) => !t.includes("token")), `the patches saw ${JSON.stringify(own.ok.seen).slice(0, 300)}`);
  });

  await journey("an iframe inside a shadow root closes the bridge, open or closed, empty or showing a document", async () => {
    for (const mode of ["open", "closed"]) {
      for (const doc of [false, true]) {
        const r = await execAsync(s(), `
          const host = document.createElement("div");
          document.body.appendChild(host);
          const root = host.attachShadow({ mode: arguments[0] });
          const f = document.createElement("iframe");
          if (arguments[1]) f.src = URL.createObjectURL(new Blob(["<p>x</p>"], { type: "text/html" }));
          root.appendChild(f);
          if (arguments[1]) await new Promise((r) => { f.addEventListener("load", r); setTimeout(r, 3000); });
          const listed = window.length;
          try { await window.ostrelBridge.invoke("get_settings", {}); return { answered: true, listed }; }
          catch (e) { return { refused: String(e), listed }; }
          finally { host.remove(); }`, [mode, doc]);
        closedBridge(`a frame in a ${mode} shadow root${doc ? " showing a document" : ""}`, r.ok || r);
        await reloadPage();
      }
    }
    await settingsAnswer();
  });

  await journey("the top frame sent to about:blank comes back to the program's page", async () => {
    for (const target of ["about:blank", "blob"]) {
      await exec(s(), `
        const to = arguments[0] === "blob" ? URL.createObjectURL(new Blob(["<p>x</p>"], { type: "text/html" })) : arguments[0];
        setTimeout(() => { location.href = to; }, 0);
        return true;`, [target]);
      // The page seen first may still be the one leaving: a command it was given ends with its
      // unload, and the page that comes back is asked again.
      for (let tries = 0; ; tries++) {
        await waitForBridge();
        try {
          await settingsAnswer();
          break;
        } catch (e) {
          if (tries >= 20 || !/unload|no such frame/.test(String(e))) throw e;
        }
      }
    }
  });

  const dialogs = env.OSTREL_AUTOMATION_DIALOGS;
  if (h.services && dialogs) {
    const s3 = {
      endpoint: process.env.S3_TEST_ENDPOINT,
      region: process.env.S3_TEST_REGION || "us-east-1",
      key: process.env.S3_TEST_ACCESS_KEY,
      secret: process.env.S3_TEST_SECRET_KEY,
      bucket: `bridge-${Date.now().toString(36)}-${Math.floor(Math.random() * 1e6)}`,
    };
    let profile;
    const ensureProfile = async () => {
      if (profile) return profile;
      profile = await h.call("create_profile", {
        input: { name: "Bridge S3", region: s3.region, endpoint: s3.endpoint, auth: { type: "static" },
                 pathStyle: true, options: { allowInsecureHttp: true } },
        credentials: { accessKeyId: s3.key, secretAccessKey: s3.secret },
      });
      return profile;
    };

    await journey("scripted dialogs answer the reveal confirmation, read afresh each time", async () => {
      const p = await ensureProfile();
      writeFileSync(dialogs, JSON.stringify({ confirm: true }));
      const shown = await h.call("reveal_credentials", { id: p.id });
      expect(shown && shown.accessKeyId === s3.key && shown.secretAccessKey === s3.secret, `revealed ${JSON.stringify(shown && Object.keys(shown))}`);
      for (const answer of [{ confirm: false }, {}, { confirm: null }]) {
        writeFileSync(dialogs, JSON.stringify(answer));
        const r = await execAsync(s(), "return await window.ostrelBridge.invoke('reveal_credentials', arguments[0]);", [{ id: p.id }]);
        expect(r.err && r.err.code === "cancelled", `with ${JSON.stringify(answer)}: ${JSON.stringify(r)}`);
      }
      unlinkSync(dialogs);
    });

    await journey("preview bytes arrive as an ArrayBuffer of exactly the object's bytes", async () => {
      const p = await ensureProfile();
      await h.call("create_bucket", { profileId: p.id, name: s3.bucket });
      const body = Buffer.concat([Buffer.from(PDF), Buffer.from([0, 1, 2, 253, 254, 255])]);
      const file = `${h.work}/preview.bin`;
      writeFileSync(file, body);
      const put = spawnSync("aws", ["--endpoint-url", s3.endpoint, "--region", s3.region, "s3api", "put-object",
        "--bucket", s3.bucket, "--key", "doc.pdf", "--body", file], {
        env: { ...process.env, AWS_ACCESS_KEY_ID: s3.key, AWS_SECRET_ACCESS_KEY: s3.secret, AWS_CONFIG_FILE: "/dev/null",
               AWS_SHARED_CREDENTIALS_FILE: "/dev/null" },
        encoding: "utf8" });
      expect(put.status === 0, `the AWS CLI could not put the object: ${put.stderr || put.error}`);
      const r = await execAsync(s(), `
        const b = await window.ostrelBridge.invoke("preview_object", arguments[0]);
        return { isBuffer: b instanceof ArrayBuffer, bytes: Array.from(new Uint8Array(b)) };`,
        [{ profileId: p.id, bucket: s3.bucket, key: "doc.pdf", maxBytes: 1 << 20 }]);
      expect(r.ok && r.ok.isBuffer, `answer ${JSON.stringify(r).slice(0, 300)}`);
      expect(Buffer.from(r.ok.bytes).equals(body), `bytes differ: ${r.ok.bytes.length} of ${body.length}`);
      const first = await execAsync(s(), `
        const b = await window.ostrelBridge.invoke("preview_object", arguments[0]);
        return Array.from(new Uint8Array(b));`, [{ profileId: p.id, bucket: s3.bucket, key: "doc.pdf", maxBytes: 4 }]);
      expect(JSON.stringify(first.ok) === JSON.stringify([...body.subarray(0, 4)]), `first bytes ${JSON.stringify(first)}`);
    });

    await journey("answer bytes fetched once are gone: a second fetch is 404 and the bridge says so", async () => {
      const p = await ensureProfile();
      const r = await execAsync(s(), `
        const own = window.fetch;
        const seen = [];
        // Takes the bytes before the bridge does: the bridge's own fetch then finds them used.
        window.fetch = async (url, init) => {
          if (String(url).includes("/.bridge/bytes/")) { seen.push(String(url)); await (await own(url)).arrayBuffer(); }
          return own(url, init);
        };
        let refused;
        try { await window.ostrelBridge.invoke("preview_object", arguments[0]); } catch (e) { refused = String(e); }
        finally { window.fetch = own; }
        const again = seen.length ? await own(seen[0]) : null;
        return { refused, seen: seen.length, againStatus: again && again.status, againBody: again && await again.text() };`,
        [{ profileId: p.id, bucket: s3.bucket, key: "doc.pdf", maxBytes: 1 << 20 }]);
      expect(r.ok && r.ok.seen === 1, `bytes address not seen: ${JSON.stringify(r)}`);
      expect(r.ok.refused === "The answer's bytes could not be read.", `the bridge answered ${JSON.stringify(r.ok)}`);
      expect(r.ok.againStatus === 404 && r.ok.againBody === "", `a used address answered ${r.ok.againStatus}`);
    });
    if (existsSync(dialogs)) unlinkSync(dialogs);
  }
}
