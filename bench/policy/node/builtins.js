// Built-ins that the heavy benchmark policy calls and the Node SDK does not
// ship, written plainly on Node's own crypto and Buffer: enough for the
// benchmark's inputs, not complete implementations.
"use strict";
const crypto = require("crypto");

const digest = (alg) => (x) => crypto.createHash(alg).update(x).digest("hex");
const hmac = (alg) => (x, key) => crypto.createHmac(alg, key).update(x).digest("hex");

function parseSemver(v) {
  const m = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$/.exec(v);
  if (!m) return null;
  return { core: [Number(m[1]), Number(m[2]), Number(m[3])], pre: m[4] ? m[4].split(".") : [] };
}

function compareSemver(a, b) {
  const x = parseSemver(a), y = parseSemver(b);
  if (!x || !y) throw new Error("invalid semver");
  for (let i = 0; i < 3; i++) if (x.core[i] !== y.core[i]) return x.core[i] < y.core[i] ? -1 : 1;
  if (!x.pre.length || !y.pre.length) return x.pre.length === y.pre.length ? 0 : x.pre.length ? -1 : 1;
  for (let i = 0; i < Math.min(x.pre.length, y.pre.length); i++) {
    const p = x.pre[i], q = y.pre[i];
    if (p === q) continue;
    const pn = /^\d+$/.test(p), qn = /^\d+$/.test(q);
    if (pn && qn) return Number(p) < Number(q) ? -1 : 1;
    if (pn !== qn) return pn ? -1 : 1;
    return p < q ? -1 : 1;
  }
  return Math.sign(x.pre.length - y.pre.length);
}

const units = { "": 1, k: 1e3, kb: 1e3, m: 1e6, mb: 1e6, g: 1e9, gb: 1e9, t: 1e12, tb: 1e12,
  ki: 1024, kib: 1024, mi: 1024 ** 2, mib: 1024 ** 2, gi: 1024 ** 3, gib: 1024 ** 3, b: 1 };

function parseBytes(s) {
  const m = /^\s*(\d+(?:\.\d+)?)\s*([A-Za-z]*)\s*$/.exec(s);
  const f = m && units[m[2].toLowerCase()];
  if (!f) throw new Error("units.parse_bytes: could not parse byte amount");
  return Math.floor(Number(m[1]) * f);
}

const weekdays = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

module.exports = {
  "crypto.md5": digest("md5"),
  "crypto.sha256": digest("sha256"),
  "crypto.hmac.sha256": hmac("sha256"),
  "hex.encode": (x) => Buffer.from(x, "utf8").toString("hex"),
  "hex.decode": (x) => Buffer.from(x, "hex").toString("latin1"),
  "base64url.encode_no_pad": (x) => Buffer.from(x, "latin1").toString("base64url"),
  "semver.compare": compareSemver,
  "semver.is_valid": (v) => typeof v === "string" && parseSemver(v) !== null,
  "time.now_ns": () => Date.now() * 1e6,
  "time.parse_rfc3339_ns": (s) => {
    const ms = Date.parse(s);
    if (Number.isNaN(ms)) throw new Error("time.parse_rfc3339_ns: invalid timestamp");
    return ms * 1e6;
  },
  "time.weekday": (ns) => weekdays[new Date(Math.floor(ns / 1e6)).getUTCDay()],
  "units.parse_bytes": parseBytes,
  "urlquery.encode": (s) => new URLSearchParams({ x: s }).toString().slice(2),
};
