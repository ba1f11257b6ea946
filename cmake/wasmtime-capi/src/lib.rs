pub use wasmtime_c_api::*;

mod json_schema;
