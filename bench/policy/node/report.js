// Joins the JSON lines of policy_bench (C++) and bench.js (Node) and prints
// the comparison table. Exits non-zero when the two sides decided any input
// differently.
//
//   node report.js CPP_LINES NODE_LINES
"use strict";
const fs = require("fs");
const util = require("util");

const read = (file) => fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
const [cpp, node] = process.argv.slice(2).map(read);
const key = (r) => `${r.policy}/${r.path}`;
const nodeBy = new Map(node.map((r) => [key(r), r]));

const rate = (x) => x.toFixed(0).padStart(9);
const ms = (x) => x.toFixed(2).padStart(8);
console.log("policy     path      C++ evals/s  Node evals/s   ratio   C++ compile / inst. ms  Node compile / inst. ms  same results");
let mismatch = false;
for (const c of cpp) {
  const n = nodeBy.get(key(c));
  if (!n) continue;
  const same = util.isDeepStrictEqual(c.results, n.results);
  mismatch = mismatch || !same;
  console.log(
    `${c.policy.padEnd(10)} ${c.path.padEnd(8)} ${rate(c.evals_per_sec)}    ${rate(n.evals_per_sec)}    ` +
    `${(c.evals_per_sec / n.evals_per_sec).toFixed(2).padStart(5)}x  ${ms(c.compile_ms)} / ${ms(c.instantiate_ms)}      ` +
    `${ms(n.compile_ms)} / ${ms(n.instantiate_ms)}       ${same ? "yes" : "NO"}`);
}
console.log("\nratio = C++ rate / Node rate, measured in the same run on the same modules and inputs (target >= 1.5).");
console.log("Node compiles lazily (baseline tier first), so its compile time is not comparable one to one.");
if (mismatch) {
  console.log("The two sides decided some inputs differently: see the results fields of the JSON lines.");
  process.exit(1);
}
