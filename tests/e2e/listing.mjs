// Folders of many objects on the scripted server (bench/many_objects.mjs), opened in the window,
// for the paging journeys of the plain and the real-input runs.
import { startListing } from "../../bench/many_objects.mjs";

export { pageRules } from "../../bench/many_objects.mjs";

export const FOOTER = 'main[aria-label="Browser"] footer';
export const contents = (bucket) => `[role="grid"][aria-label^="Contents of ${bucket}/"]`;
export const keyOf = (n) => `${String(n).padStart(6, "0")}.bin`;

// The script that finds the sidebar's button of connection NAME (arguments[0]).
export const connectionButton = `return [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes(arguments[0]));`;

// The rule that breaks off the first answer for the page of token TOKEN ("p1": the second page)
// in the middle of its body, a network failure the client does not retry on its own (a reset
// before any answer would be sent again on a fresh connection); later requests get the page.
export const failOnce = (bucket, token) => ({
  method: "GET", path: `/${bucket}`, query: { "list-type": "2", "continuation-token": token },
  responses: [{ status: 200, headers: { "Content-Type": "application/xml" }, body: `<?xml version="1.0" encoding="UTF-8"?>${" ".repeat(4096)}`, cut_after: 64 }],
});

// Starts a listing of KEYS objects in BUCKET (each answer of it waiting `delay` seconds, the
// rules of `first` matched before it) and a connection NAME to it opening at `defaultPrefix` (one
// attempt per request, so the program itself never asks twice), and reloads the page so the
// sidebar shows it. Answers
// the server (with `asked(token)`, the listing requests for that page token so far; null: the
// first page), the profile and `close()`, which removes both.
export async function openListing(h, { name, bucket, keys, first = [], delay = 0, defaultPrefix = null }) {
  const server = await startListing(h.work, { name, bucket, keys, first, delay, defaultPrefix, options: { allowInsecureHttp: true, maxAttempts: 1 } });
  let profile;
  try {
    profile = await h.call("create_profile", server.profile);
  } catch (e) {
    server.stop();
    throw e;
  }
  await h.exec(h.session, "location.reload(); return true;");
  for (let i = 0; i < 150; i++) {
    if (await h.exec(h.session, `return !!(() => { ${connectionButton} })();`, [name]).catch(() => false)) break;
    await h.sleep(100);
  }
  return {
    profile,
    async asked(token) {
      return (await server.log()).filter((r) => r.method === "GET" && r.path === `/${bucket}` &&
        new URLSearchParams(r.query).get("list-type") === "2" && new URLSearchParams(r.query).get("continuation-token") === token).length;
    },
    async close() {
      await h.call("delete_profile", { id: profile.id }).catch(() => {});
      server.stop();
    },
  };
}

// The script answering the footer's text once it matches the pattern (arguments[0], a RegExp source).
export const footerMatching = `const f = document.querySelector('${FOOTER}'); const t = f ? f.textContent : ""; return new RegExp(arguments[0]).test(t) ? t : null;`;
// The script answering the title and description of the error view inside the listing BUCKET.
export const pageError = (bucket) => `const g = document.querySelector('${contents(bucket)}'); const t = g && g.querySelector("h2");
  return t ? { title: t.textContent, text: (t.nextElementSibling || {}).textContent || "" } : null;`;
// The script answering the button "Try again" inside the listing BUCKET.
export const tryAgain = (bucket) => `return [...document.querySelectorAll('${contents(bucket)} button')].find((b) => b.textContent.trim() === "Try again");`;

// Polls SCRIPT (with ARGS) in the page until it answers something truthy; on timeout the error
// names WHAT and the footer's text.
export async function waitFor(h, script, what, args = [], tries = 150) {
  for (let i = 0; i < tries; i++) {
    const v = await h.exec(h.session, script, args).catch(() => null);
    if (v) return v;
    await h.sleep(100);
  }
  const footer = await h.exec(h.session, `const f = document.querySelector('${FOOTER}'); return f && f.textContent;`).catch(() => null);
  throw new Error(`timed out: ${what} (footer: ${JSON.stringify(footer)})`);
}

// Waits until the footer's text matches PATTERN (a RegExp source) and answers it.
export const footerUntil = (h, pattern, what) => waitFor(h, footerMatching, what, [pattern]);
