// The install step: `cmake --install` of the tree that built the program puts it, its desktop
// entry, its icons and its metainfo below an empty prefix; the entry and the metainfo pass the
// desktop's validators, and the installed program starts from the prefix and answers a command.
import { spawnSync } from "node:child_process";
import { existsSync, lstatSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const run = (cmd, args, opts = {}) => spawnSync(cmd, args, { encoding: "utf8", timeout: 120000, ...opts });
const said = (r) => `status ${r.status}${r.error ? ` (${r.error.message})` : ""}: ${(r.stdout || "") + (r.stderr || "")}`.trim();

export default async function install(h) {
  const { journey, expect, binary } = h;
  const tree = dirname(binary);
  const top = mkdtempSync(join(tmpdir(), "ostrel-prefix-"));
  // Made by the install itself, so that its own mode is the install's doing too.
  const prefix = join(top, "usr");
  const apps = join(prefix, "share/applications/com.quarvel.ostrel.desktop");
  const meta = join(prefix, "share/metainfo/com.quarvel.ostrel.metainfo.xml");

  try {
    await journey("cmake --install puts the program, its image decoder, its key derivation's helper, its entry, icons and metainfo below the prefix", async () => {
      expect(existsSync(join(tree, "CMakeCache.txt")), `${binary} was not built by a CMake tree`);
      // Under a umask that takes nothing away: the modes are the install's own.
      const r = run("sh", ["-c", 'umask 000 && exec cmake --install "$0" --prefix "$1"', tree, prefix]);
      expect(r.status === 0, `cmake --install: ${said(r)}`);
      const programs = ["bin/ostrel", "bin/ostrel-decode", "bin/ostrel-kdf"].map((p) => join(prefix, p));
      const want = [...programs, apps, meta,
        ...["32x32", "48x48", "64x64", "128x128", "256x256", "512x512"].map((s) => join(prefix, `share/icons/hicolor/${s}/apps/com.quarvel.ostrel.png`)),
        join(prefix, "share/icons/hicolor/scalable/apps/com.quarvel.ostrel.svg")];
      for (const f of want) expect(existsSync(f), `missing ${f}`);
      const wrong = [];
      const walk = (path) => {
        const st = lstatSync(path);
        const mode = st.mode & 0o7777;
        const expected = st.isDirectory() || programs.includes(path) ? 0o755 : 0o644;
        if (mode !== expected) wrong.push(`${path.slice(top.length)} ${mode.toString(8)}`);
        if (st.isDirectory()) for (const name of readdirSync(path)) walk(join(path, name));
      };
      walk(prefix);
      expect(wrong.length === 0, `installed with other modes than 0755 (folders, the program) and 0644: ${wrong.join(", ")}`);
      const entry = readFileSync(apps, "utf8");
      for (const line of ["Exec=ostrel", "Icon=com.quarvel.ostrel", "StartupWMClass=Ostrel"]) {
        expect(entry.split("\n").includes(line), `the entry has no ${line}`);
      }
      const dyn = run("readelf", ["-d", join(prefix, "bin/ostrel")]);
      expect(dyn.status === 0 && !/R(UN)?PATH/.test(dyn.stdout), `the installed program keeps a search path: ${said(dyn)}`);
    });

    await journey("the desktop entry and the metainfo pass their validators", async () => {
      const d = run("desktop-file-validate", [apps]);
      expect(d.status === 0 && !(d.stdout + d.stderr).trim(), `desktop-file-validate: ${said(d)}`);
      // --no-net: the validator checks no address over the network.
      const a = run("appstreamcli", ["validate", "--no-net", "--pedantic", meta]);
      expect(a.status === 0, `appstreamcli validate: ${said(a)}`);
    });

    await journey("the installed program starts from the prefix and answers a command", async () => {
      // On a session bus of its own: the journeys' program holds the single-instance name on theirs.
      const r = run("dbus-run-session", ["--", process.execPath, join(here, "..", "install-check.mjs"), join(prefix, "bin/ostrel")],
        { cwd: prefix, timeout: 90000 });
      const info = r.status === 0 ? JSON.parse(r.stdout.trim().split("\n").pop()) : null;
      expect(info && info.name === "Ostrel" && info.version === "0.2.0", `the installed program: ${said(r)}`);
    });
  } finally {
    rmSync(top, { recursive: true, force: true });
  }
}
