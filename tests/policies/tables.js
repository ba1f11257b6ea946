// Prints the built-in table and the entrypoint table of compiled policy
// modules as one JSON object per line: {"file", "builtins", "entrypoints",
// "abi"}. Used by scripts/build-policies.sh to check what each fixture
// declares. Instantiates with imports that fail when called.
"use strict";
const fs = require("fs");

function cString(mem, addr) {
  const bytes = new Uint8Array(mem.buffer);
  let end = addr;
  while (bytes[end] !== 0) end++;
  return Buffer.from(bytes.subarray(addr, end)).toString("utf8");
}

async function tables(file) {
  const memory = new WebAssembly.Memory({ initial: 2 });
  const refuse = () => { throw new Error("called during table read"); };
  const env = {
    memory,
    opa_abort: refuse, opa_println: refuse,
    opa_builtin0: refuse, opa_builtin1: refuse, opa_builtin2: refuse,
    opa_builtin3: refuse, opa_builtin4: refuse,
  };
  const { instance } = await WebAssembly.instantiate(fs.readFileSync(file), { env });
  const ex = instance.exports;
  const dump = (addr) => JSON.parse(cString(memory, ex.opa_json_dump(addr)));
  return {
    file,
    abi: `${ex.opa_wasm_abi_version.value}.${ex.opa_wasm_abi_minor_version.value}`,
    builtins: dump(ex.builtins()),
    entrypoints: dump(ex.entrypoints()),
  };
}

(async () => {
  for (const file of process.argv.slice(2)) {
    console.log(JSON.stringify(await tables(file)));
  }
})().catch((e) => { console.error(String(e)); process.exit(1); });
