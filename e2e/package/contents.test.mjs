// What the package carries, looked at byte by byte: the package the README's
// commands build (scripts/package.sh, from build/) holds neither the development
// update key (its base64 forms or its raw bytes) nor the name of the variable
// that lets a development build read another update manifest. A user's program
// that trusted that key would install an update signed by anyone who has read
// the repository.
//
// Needs no root. DROVIK_PACKAGE_DEB names the package; the default is the one
// in build/package/. The same scan must find both in the development build's
// program (build-dev/, or $DROVIK_DEV_BUILD), which shows that it can, and
// scripts/package.sh must refuse to pack that build without --devkit.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, lstatSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { gunzipSync } from "node:zlib";
import { after, test } from "node:test";

const PACKAGE = "drovik-desktop";
const VERSION = "2.1.5";
const root = fileURLToPath(new URL("../../", import.meta.url));

function packageFile() {
  if (process.env.DROVIK_PACKAGE_DEB) return path.resolve(process.env.DROVIK_PACKAGE_DEB);
  return path.join(root, "build", "package", `${PACKAGE}_${VERSION}_amd64.deb`);
}

function sh(file, args) {
  const result = spawnSync(file, args, { encoding: "utf8", maxBuffer: 1 << 26 });
  if (result.status !== 0) throw new Error(`${file} ${args.join(" ")} failed: ${result.stderr}`);
  return result.stdout;
}

/** Every form of the development key a program or file could carry, and the variable's name. */
function needles() {
  const keys = path.join(root, "devkit", "keys");
  const b64 = readFileSync(path.join(keys, "devkit-update.pub.b64"), "utf8").trim();
  const pubFile = readFileSync(path.join(keys, "devkit-update.pub"), "utf8");
  assert.equal(Buffer.from(b64, "base64").toString("utf8"), pubFile);
  const keyLine = pubFile.split("\n")[1].trim();
  const raw = Buffer.from(keyLine, "base64"); // "Ed", 8-byte key id, 32-byte key
  assert.equal(raw.length, 42);
  return [
    { what: "the key's base64 form (the .pub file)", bytes: Buffer.from(b64) },
    { what: "the key line of the .pub file", bytes: Buffer.from(keyLine) },
    { what: "the key id and key, raw", bytes: raw.subarray(2) },
    { what: "the Ed25519 key, raw", bytes: raw.subarray(10) },
    { what: "the manifest override variable", bytes: Buffer.from("DROVIK_UPDATE_MANIFEST") },
  ];
}

/** The needles found in `bytes` (and, for a gzip file, in what it holds). */
function found(bytes, file) {
  const hits = [];
  const scan = (data, where) => {
    for (const needle of needles()) if (data.includes(needle.bytes)) hits.push(`${where}: ${needle.what}`);
  };
  scan(bytes, file);
  if (file.endsWith(".gz")) scan(gunzipSync(bytes), `${file} (inflated)`);
  return hits;
}

function filesBelow(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const full = path.join(dir, name);
    const info = lstatSync(full);
    if (info.isDirectory()) out.push(...filesBelow(full));
    else if (info.isFile()) out.push(full);
  }
  return out;
}

const scratch = mkdtempSync(path.join(os.tmpdir(), "drovik-package-contents-"));
after(() => rmSync(scratch, { recursive: true, force: true }));

test("the package carries neither the development update key nor the manifest override", () => {
  const deb = packageFile();
  assert.ok(existsSync(deb), `${deb} is missing: run ./scripts/package.sh first`);
  const version = sh("dpkg-deb", ["--field", deb, "Version"]).trim();
  assert.equal(version, VERSION);
  assert.doesNotMatch(sh("dpkg-deb", ["--field", deb, "Description"]), /DEVELOPMENT PACKAGE|development update key/);

  sh("dpkg-deb", ["--extract", deb, path.join(scratch, "data")]);
  sh("dpkg-deb", ["--control", deb, path.join(scratch, "control")]);
  const files = filesBelow(scratch);
  assert.ok(files.some((file) => file.endsWith("/usr/lib/drovik-desktop/drovik-desktop")), "the program is in the package");
  const hits = files.flatMap((file) => found(readFileSync(file), path.relative(scratch, file)));
  assert.deepEqual(hits, []);
});

test("the same scan finds both in the development build's program", (t) => {
  const program = path.join(process.env.DROVIK_DEV_BUILD ?? path.join(root, "build-dev"), "bin", "drovik-desktop");
  if (!existsSync(program)) {
    t.skip(`no development build at ${program} (scripts/dev_build.sh makes it)`);
    return;
  }
  const hits = found(readFileSync(program), "drovik-desktop");
  assert.ok(hits.some((hit) => hit.endsWith("the key's base64 form (the .pub file)")), hits.join("\n"));
  assert.ok(hits.some((hit) => hit.endsWith("the manifest override variable")), hits.join("\n"));
});

test("package.sh refuses to pack the development build unless asked by name", (t) => {
  const build = process.env.DROVIK_DEV_BUILD ?? path.join(root, "build-dev");
  if (!existsSync(path.join(build, "bin", "drovik-desktop"))) {
    t.skip(`no development build at ${build} (scripts/dev_build.sh makes it)`);
    return;
  }
  const result = spawnSync(path.join(root, "scripts", "package.sh"), ["--no-setup"], {
    encoding: "utf8",
    env: { ...process.env, DROVIK_PACKAGE_BUILD: build },
    timeout: 600_000,
  });
  assert.equal(result.status, 1, result.stderr);
  assert.match(result.stderr, /trusts the development update key .* ask for a development package with --devkit\./s);
});
