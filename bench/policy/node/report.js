// Joins the JSON lines of policy_bench (C++) and bench.js (Node), one line
// per row and round, and prints the comparison table with the median of the
// rounds for each side. Exits non-zero when the two sides decided any input
// differently in any round.
//
//   node report.js CPP_LINES NODE_LINES
"use strict";
const fs = require("fs");
const util = require("util");

const read = (file) => fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
const [cpp, node] = process.argv.slice(2).map(read);
const key = (r) => `${r.policy}/${r.path}`;

// Rows in first-seen order, each with every round's lines.
function group(lines) {
  const out = new Map();
  for (const r of lines) {
    if (!out.has(key(r))) out.set(key(r), []);
    out.get(key(r)).push(r);
  }
  return out;
}
function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}
const med = (rows, field) => median(rows.map((r) => r[field]));

const cppBy = group(cpp);
const nodeBy = group(node);
const rate = (x) => x.toFixed(0).padStart(9);
const ms = (x) => x.toFixed(2).padStart(8);
const ratio = (x) => `${x.toFixed(2).padStart(5)}x`;
console.log("policy     path      C++ text/s  C++ value/s  Node evals/s  ratio text  ratio value" +
  "   C++ compile / inst. ms  Node compile / inst. ms  same results");
let mismatch = false;
for (const [k, c] of cppBy) {
  const n = nodeBy.get(k);
  if (!n) continue;
  const same = c.every((x) => n.every((y) => util.isDeepStrictEqual(x.results, y.results)));
  mismatch = mismatch || !same;
  const text = med(c, "evals_per_sec"), value = med(c, "value_evals_per_sec"), peer = med(n, "evals_per_sec");
  console.log(
    `${c[0].policy.padEnd(10)} ${c[0].path.padEnd(8)} ${rate(text)}    ${rate(value)}     ${rate(peer)}` +
    `      ${ratio(text / peer)}       ${ratio(value / peer)}   ${ms(med(c, "compile_ms"))} / ${ms(med(c, "instantiate_ms"))}` +
    `      ${ms(med(n, "compile_ms"))} / ${ms(med(n, "instantiate_ms"))}       ${same ? "yes" : "NO"}`);
}
const rounds = Math.min(...[...cppBy.values(), ...nodeBy.values()].map((rows) => rows.length));
console.log(`\nMedian of ${rounds} round(s), the two sides taking turns, on the same modules and inputs.`);
console.log("ratio = C++ rate / Node rate (target >= 1.5). C++ text: the input handed over as the JSON text");
console.log("that the session layer already holds; C++ value: the input as a JSON value, written to text on");
console.log("every evaluation. Node evaluates the input object, which its SDK writes to text every time.");
console.log("Node compiles lazily (baseline tier first), so its compile time is not comparable one to one.");
if (mismatch) {
  console.log("The two sides decided some inputs differently: see the results fields of the JSON lines.");
  process.exit(1);
}
