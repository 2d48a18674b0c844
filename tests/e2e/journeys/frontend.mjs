// Journeys of the page's frame: start-up, the sidebar's connections and the theme.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { decodePng } from "../png.mjs";

// Mean luminance (0..255) of a square of the image around a point.
function luminanceAt(img, cx, cy, r = 4) {
  let sum = 0, n = 0;
  for (let y = cy - r; y <= cy + r; y++)
    for (let x = cx - r; x <= cx + r; x++) {
      const i = (y * img.width + x) * img.channels;
      sum += 0.2126 * img.pixels[i] + 0.7152 * img.pixels[i + 1] + 0.0722 * img.pixels[i + 2];
      n++;
    }
  return sum / n;
}

export default async function frontend(h) {
  const { journey, expect, exec, execAsync, wd, sleep, call } = h;

  const reload = async () => {
    await exec(h.session, "location.reload(); return true;");
    await sleep(300);
    for (let i = 0; i < 100; i++) {
      const ready = await exec(
        h.session,
        "return document.readyState === 'complete' && !!window.ostrelBridge && !!document.querySelector('nav[aria-label=\"Sidebar\"]');",
      ).catch(() => false);
      if (ready) return;
      await sleep(100);
    }
    throw new Error("the page did not come back after a reload");
  };
  const waitFor = async (script, what, args = []) => {
    for (let i = 0; i < 50; i++) {
      const v = await exec(h.session, script, args);
      if (v) return v;
      await sleep(100);
    }
    throw new Error(`timed out: ${what}`);
  };
  const shot = async (name) => {
    const png = Buffer.from(await wd("GET", `/session/${h.session}/screenshot`), "base64");
    const dir = process.env.OSTREL_E2E_SHOTS;
    if (dir) {
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, `${name}.png`), png);
    }
    return decodePng(png);
  };

  await journey("start-up shows the frame and the connections without a policy violation", async () => {
    await reload();
    const r = await waitFor(
      `const q = (s) => !!document.querySelector(s);
       const list = document.querySelector('nav[aria-label="Sidebar"]').textContent;
       if (list.includes("Loading…")) return null;
       const nav = performance.getEntriesByType("navigation")[0];
       const mark = performance.getEntriesByName("ostrel:connections-shown")[0];
       const start = performance.getEntriesByName("ostrel:script-start")[0];
       return { sidebar: q('nav[aria-label="Sidebar"]'), toolbar: q('[role="toolbar"][aria-label="Toolbar"]'),
                main: q('main[aria-label="Browser"]'), drag: q('[data-drag-region]'),
                shownMs: mark ? mark.startTime - (nav ? nav.startTime : 0) : null,
                scriptMs: start ? start.startTime - (nav ? nav.startTime : 0) : null,
                violations: window.ostrelBridge.cspViolations.slice() };`,
      "the connections list",
    );
    expect(r.sidebar && r.toolbar && r.main && r.drag, `frame ${JSON.stringify(r)}`);
    expect(r.violations.length === 0, `violations ${JSON.stringify(r.violations)}`);
    const ms = (v) => (v === null ? "?" : Math.round(v));
    console.log(`     frame with connections on screen ${ms(r.shownMs)} ms after navigation start (script started at ${ms(r.scriptMs)} ms)`);
  });

  await journey("a connection created through the api appears in the sidebar and opens", async () => {
    const name = `Journey ${Date.now().toString(36)}`;
    const p = await call("create_profile", {
      input: { name, region: "eu-west-1", endpoint: "https://127.0.0.1:9", auth: { type: "default-chain" }, color: "teal" },
      credentials: null,
    });
    try {
      await reload();
      await waitFor(
        `return [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].some((b) => b.textContent.includes(arguments[0]));`,
        "the new connection in the sidebar",
        [name],
      );
      const el = await wd("POST", `/session/${h.session}/element`, {
        using: "xpath",
        value: `//nav[@aria-label="Sidebar"]//button[contains(., "${name}")]`,
      });
      await wd("POST", `/session/${h.session}/element/${Object.values(el)[0]}/click`, {});
      const crumb = await waitFor(
        `const b = document.querySelector('nav[aria-label="Breadcrumb"]');
         const row = [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((x) => x.textContent.includes(arguments[0]));
         return b && b.textContent.includes(arguments[0]) && row.getAttribute("aria-current") === "page" ? { sub: row.textContent } : null;`,
        "the breadcrumb and the active row",
        [name],
      );
      expect(crumb.sub.includes("127.0.0.1:9 · eu-west-1"), `row ${crumb.sub}`);
    } finally {
      await call("delete_profile", { id: p.id });
    }
  });

  await journey("the theme follows the settings (screenshots light and dark)", async () => {
    const original = await call("get_settings", {});
    try {
      await wd("POST", `/session/${h.session}/window/rect`, { width: 1280, height: 820 });
      const looks = {};
      for (const theme of ["dark", "light"]) {
        await call("update_settings", { settings: { ...original, theme } });
        await reload();
        const r = await waitFor(
          `const dark = document.documentElement.classList.contains("dark");
           return dark === (arguments[0] === "dark") ? { dark, scheme: document.documentElement.style.colorScheme,
             bg: getComputedStyle(document.body).backgroundColor } : null;`,
          `the ${theme} class`,
          [theme],
        );
        expect(r.scheme === theme, `colour scheme ${r.scheme}`);
        await sleep(400);
        const img = await shot(`main-${theme}`);
        const main = await exec(h.session, `const m = document.querySelector('main[aria-label="Browser"]').getBoundingClientRect();
          const s = document.querySelector('nav[aria-label="Sidebar"]').getBoundingClientRect();
          return { mx: Math.round(m.left + 30), my: Math.round(m.top + 30), sx: Math.round(s.left + s.width / 2), sy: Math.round(s.bottom - 30), dpr: devicePixelRatio };`);
        const at = (x, y) => luminanceAt(img, Math.round(x * main.dpr), Math.round(y * main.dpr));
        looks[theme] = { main: at(main.mx, main.my), sidebar: at(main.sx, main.sy) };
      }
      expect(looks.dark.main < 40, `dark main area luminance ${looks.dark.main}`);
      expect(looks.light.main > 240, `light main area luminance ${looks.light.main}`);
      expect(looks.light.sidebar < looks.light.main && looks.light.sidebar > 200, `light sidebar ${looks.light.sidebar}`);
      expect(looks.dark.sidebar > looks.dark.main, `dark sidebar ${looks.dark.sidebar} vs main ${looks.dark.main}`);
    } finally {
      await call("update_settings", { settings: original });
      await reload();
    }
  });

  await browse(h);
}

// Browsing a bucket of the test server through the page: the bucket list, folders, keyboard selection.
export async function browse(h) {
  const { journey, expect, exec, wd, sleep, call } = h;
  if (!h.services) return;
  await journey("a bucket's folders are listed, selected by keyboard and opened", async () => {
    const s3 = {
      endpoint: process.env.S3_TEST_ENDPOINT,
      region: process.env.S3_TEST_REGION || "us-east-1",
      bucket: `fe-${Date.now().toString(36)}`,
    };
    const p = await call("create_profile", {
      input: { name: "Browse S3", region: s3.region, endpoint: s3.endpoint, auth: { type: "static" }, pathStyle: true,
               options: { allowInsecureHttp: true }, defaultBucket: s3.bucket },
      credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
    });
    try {
      await call("create_bucket", { profileId: p.id, name: s3.bucket });
      for (const name of ["beta", "alpha", "gamma"]) await call("create_folder", { profileId: p.id, bucket: s3.bucket, parent: "", name });
      await call("create_folder", { profileId: p.id, bucket: s3.bucket, parent: "alpha/", name: "inner" });
      await exec(h.session, "location.reload(); return true;");
      const waitFor = async (script, what, args = []) => {
        for (let i = 0; i < 80; i++) {
          const v = await exec(h.session, script, args).catch(() => null);
          if (v) return v;
          await sleep(100);
        }
        throw new Error(`timed out: ${what}`);
      };
      await waitFor(`return [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes("Browse S3"));`, "the connection");
      await exec(h.session, `[...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes("Browse S3")).click(); return true;`);
      const names = await waitFor(
        `const g = document.querySelector('[role="grid"][aria-label^="Contents of "]');
         if (!g) return null;
         const rows = [...g.querySelectorAll('[role="row"][aria-selected]')].map((r) => r.querySelector('[role="gridcell"]').textContent);
         return rows.length ? { label: g.getAttribute("aria-label"), rows } : null;`,
        "the folder rows",
      );
      expect(names.label === `Contents of ${s3.bucket}/`, `label ${names.label}`);
      expect(JSON.stringify(names.rows) === '["alpha","beta","gamma"]', `rows ${JSON.stringify(names.rows)}`);
      const grid = await wd("POST", `/session/${h.session}/element`, { using: "css selector", value: '[role="grid"][aria-label^="Contents of "]' });
      const gridId = Object.values(grid)[0];
      await exec(h.session, `document.querySelector('[role="grid"][aria-label^="Contents of "]').focus(); return true;`);
      await wd("POST", `/session/${h.session}/element/${gridId}/value`, { text: "\uE015\uE015" });
      const picked = await waitFor(
        `return [...document.querySelectorAll('[role="row"][aria-selected="true"]')].map((r) => r.querySelector('[role="gridcell"]').textContent).join(",") || null;`,
        "a selected row",
      );
      expect(picked === "beta", `selected ${picked}`);
      await wd("POST", `/session/${h.session}/element/${gridId}/value`, { text: "\uE013\uE007" });
      const inside = await waitFor(
        `const g = document.querySelector('[role="grid"][aria-label^="Contents of "]');
         const rows = g ? [...g.querySelectorAll('[role="row"][aria-selected]')].map((r) => r.querySelector('[role="gridcell"]').textContent) : [];
         return g && g.getAttribute("aria-label").endsWith("/alpha/") && rows.join() === "inner" ? rows : null;`,
        "the folder alpha opened",
      );
      expect(JSON.stringify(inside) === '["inner"]', `inside ${JSON.stringify(inside)}`);
      const crumb = await exec(h.session, `return document.querySelector('nav[aria-label="Breadcrumb"]').textContent;`);
      expect(crumb.includes(s3.bucket) && crumb.includes("alpha"), `breadcrumb ${crumb}`);

      // Ctrl+F puts the keys into the filter, which narrows the folder; Escape clears it.
      await wd("POST", `/session/${h.session}/element/${gridId}/value`, { text: "\uE009f\uE000" });
      const focused = await waitFor(`const a = document.activeElement; return a && a.tagName === "INPUT" ? a.getAttribute("aria-label") : null;`, "the filter focused");
      expect(focused === "Filter items in this folder", `focused ${focused}`);
      const filterEl = Object.values(await wd("GET", `/session/${h.session}/element/active`))[0];
      await wd("POST", `/session/${h.session}/element/${filterEl}/value`, { text: "zz" });
      await waitFor(`return document.body.textContent.includes("No matching items");`, "the empty filter result");
      await wd("POST", `/session/${h.session}/element/${filterEl}/value`, { text: "\uE00C" });
      await waitFor(`return [...document.querySelectorAll('[role="row"][aria-selected]')].length === 1;`, "the folder back after Escape");

      // At the smallest window every toolbar control stays inside the window.
      await wd("POST", `/session/${h.session}/window/rect`, { width: 920, height: 560 });
      await sleep(600);
      const fit = await exec(h.session, `const bar = document.querySelector('[role="toolbar"]');
        const r = bar.getBoundingClientRect();
        const out = [...bar.querySelectorAll("button, input")].filter((b) => { const x = b.getBoundingClientRect(); return x.right > r.right + 0.5 || x.width < 1; })
          .map((b) => b.getAttribute("aria-label") || b.textContent);
        const nav = document.querySelector('nav[aria-label="Breadcrumb"]').getBoundingClientRect();
        const last = [...document.querySelectorAll('nav[aria-label="Breadcrumb"] button')].find((b) => b.textContent === "alpha");
        const lr = last ? last.getBoundingClientRect() : null;
        return { width: innerWidth, out, crumb: lr ? { visible: lr.right <= nav.right + 0.5 && lr.width >= 16 } : null };`);
      expect(fit.out.length === 0, `controls outside the toolbar at ${fit.width}px: ${JSON.stringify(fit.out)}`);
      expect(fit.crumb && fit.crumb.visible, `the current folder's crumb is hidden at ${fit.width}px`);
      if (process.env.OSTREL_E2E_SHOTS) {
        const png = await wd("GET", `/session/${h.session}/screenshot`);
        writeFileSync(join(process.env.OSTREL_E2E_SHOTS, "folder-min-size.png"), Buffer.from(png, "base64"));
      }
      await wd("POST", `/session/${h.session}/window/rect`, { width: 1280, height: 820 });
    } finally {
      await call("delete_profile", { id: p.id }).catch(() => {});
    }
  });
}
