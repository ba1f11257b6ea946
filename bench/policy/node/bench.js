// Evaluation rate of the Node SDK on the policy fixtures, for comparison with
// the C++ runtime on the same modules and inputs. Prints one JSON object per
// line: {"side":"node","policy","path","evals_per_sec","compile_ms",
// "instantiate_ms","results"}.
//
//   node bench.js POLICY_DIR INPUTS_JSON [SECONDS]
//
// The fast path uses <file>.wasm (ABI 1.3, "opa_eval"); the context path uses
// <file>_abi_1_1.wasm, the same code relabelled ABI 1.1, which the SDK runs
// through the context calls around "eval".
"use strict";
const fs = require("fs");
const path = require("path");
const { loadPolicy } = require("@open-policy-agent/opa-wasm");
const custom = require("./builtins");

const POLICIES = [["trivial", "simple"], ["tagmatch", "tagmatch"], ["heavy", "heavy"]];
const ENTRYPOINT = "virelantix/result";

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function measure(dir, inputs, seconds) {
  const out = [];
  for (const [policy, file] of POLICIES) {
    for (const [pathName, suffix] of [["fast", ""], ["context", "_abi_1_1"]]) {
      const bytes = fs.readFileSync(path.join(dir, file + suffix + ".wasm"));
      const compile = [], instantiate = [];
      let module;
      for (let i = 0; i < 5; i++) {
        let t = nowMs();
        module = await WebAssembly.compile(bytes);
        compile.push(nowMs() - t);
        t = nowMs();
        await loadPolicy(module, undefined, custom);
        instantiate.push(nowMs() - t);
      }
      const p = await loadPolicy(module, undefined, custom);
      const list = inputs[policy];
      const results = list.map((input) => p.evaluate(input, ENTRYPOINT));
      for (let i = 0; i < 2000; i++) p.evaluate(list[i % list.length], ENTRYPOINT);
      let n = 0;
      const start = nowMs();
      let elapsed = 0;
      while (elapsed < seconds * 1000) {
        for (let k = 0; k < 64; k++, n++) p.evaluate(list[n % list.length], ENTRYPOINT);
        elapsed = nowMs() - start;
      }
      out.push({
        side: "node", policy, path: pathName,
        evals_per_sec: n / (elapsed / 1000),
        compile_ms: median(compile), instantiate_ms: median(instantiate),
        results,
      });
    }
  }
  return out;
}

(async () => {
  const [dir, inputsFile, seconds] = process.argv.slice(2);
  const inputs = JSON.parse(fs.readFileSync(inputsFile));
  for (const row of await measure(dir, inputs, Number(seconds || 2))) console.log(JSON.stringify(row));
})().catch((e) => { console.error(e && e.message ? e.message : e); process.exit(1); });
