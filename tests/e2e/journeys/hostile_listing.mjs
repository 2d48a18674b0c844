// Journeys against a server whose key listing never ends: every page is empty and names a fresh
// next page. The folder itself lists one object, so the bucket opens as usual.
import { startStallingServer } from "../stalling.mjs";

const NEVER_ENDS = "The storage service's listing does not end: it kept sending pages with nothing in them.";

export default async function hostileListing(h) {
  const { journey, expect, exec, wd, sleep, call } = h;
  if (!h.services) return;
  const s = () => h.session;
  const server = await startStallingServer(h, "endless-listing");
  const control = (path, init) => fetch(`${server.endpoint}/__control/${path}`, init);
  let profile;
  try {
    const loaded = await control("script", {
      method: "PUT",
      body: JSON.stringify({
        rules: [
          { method: "HEAD", response: { status: 404 } },
          // The folder listing (with a delimiter): one object, no further page.
          { method: "GET", query: { "list-type": "2", delimiter: "/" },
            response: { status: 200, body: "<ListBucketResult><Name>bk</Name><KeyCount>1</KeyCount><IsTruncated>false</IsTruncated>" +
              "<Contents><Key>report.txt</Key><Size>3</Size></Contents></ListBucketResult>" } },
          // Every other listing (the search's): empty pages with a fresh token each.
          { method: "GET", query: { "list-type": "2" },
            response: { status: 200, numbered: true,
              body: "<ListBucketResult><KeyCount>0</KeyCount><IsTruncated>true</IsTruncated>" +
                "<NextContinuationToken>t{n}</NextContinuationToken></ListBucketResult>" } },
        ],
      }),
    });
    expect(loaded.ok, `the scripted server refused its script: ${loaded.status}`);
    profile = await call("create_profile", {
      input: { name: "Endless listing", region: "us-east-1", endpoint: server.endpoint, auth: { type: "static" },
               pathStyle: true, options: { allowInsecureHttp: true, maxAttempts: 1 }, defaultBucket: "bk" },
      credentials: { accessKeyId: "AKIDENDLESSLISTING00", secretAccessKey: "endless-secret" },
    });

    await journey("a search of a listing that never ends stops by itself and says the listing does not end", async () => {
      const waitFor = async (script, what, tries = 300) => {
        for (let i = 0; i < tries; i++) {
          const v = await exec(s(), script).catch(() => null);
          if (v) return v;
          await sleep(100);
        }
        throw new Error(`timed out: ${what}`);
      };
      await exec(s(), "location.reload(); return true;");
      await waitFor(`const b = [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes("Endless listing"));
        if (!b) return null; b.click(); return true;`, "the connection");
      const grid = '[role="grid"][aria-label^="Contents of "]';
      await waitFor(`const g = document.querySelector('${grid}'); return g && g.textContent.includes("report.txt") ? (g.focus(), true) : null;`, "the folder");
      const element = async (css) => Object.values(await wd("POST", `/session/${s()}/element`, { using: "css selector", value: css }))[0];
      // Ctrl+F, then a query and Enter: the bucket search.
      await wd("POST", `/session/${s()}/element/${await element(grid)}/value`, { text: "\uE009f\uE000" });
      const filter = Object.values(await wd("GET", `/session/${s()}/element/active`))[0];
      await wd("POST", `/session/${s()}/element/${filter}/value`, { text: "report\uE007" });
      const ended = await waitFor(
        `const a = document.querySelector('[role="alert"]'); const st = document.querySelector('[role="status"]');
         return a && st && st.textContent.startsWith("Scanned") ? { alert: a.textContent, status: st.textContent } : null;`,
        "the search to end", 1200);
      expect(ended.alert === NEVER_ENDS, `alert ${ended.alert}`);
      expect(ended.status.startsWith("Scanned 0 keys under bk/ for names containing \u201creport\u201d"), `status ${ended.status}`);
      const log = await (await control("log")).json();
      const searched = log.filter((r) => r.method === "GET" && r.query.includes("list-type=2") && !r.query.includes("delimiter")).length;
      expect(searched === 1000, `search listings sent: ${searched}`);
      // Leave search mode for the journeys that follow.
      await wd("POST", `/session/${s()}/element/${filter}/value`, { text: "\uE00C" });
    });
  } finally {
    if (profile) await call("delete_profile", { id: profile.id }).catch(() => {});
    server.stop();
  }
}
