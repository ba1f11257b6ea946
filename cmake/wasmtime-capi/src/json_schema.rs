//! A C entry point over the `jsonschema` crate for the engine's JSON Schema
//! built-ins. The engine owns every rule of those built-ins (draft choice,
//! messages, error order); this layer only compiles and runs the validator
//! and reports what it found, as JSON text:
//!
//!   {"schema_error": E}          the schema does not compile
//!   {"errors": [E, ...]}         the instance's errors (empty: valid)
//!
//!   E = {"keyword": text, "instance_path": JSON pointer, "schema_path":
//!        JSON pointer, "instance": the failing value, "message": text,
//!        ...the kind's own members (see `describe`)}
//!
//! Remote and file references are never fetched: the crate is built without
//! its retrievers, so such a `$ref` is a schema error. Patterns run on the
//! `regex` crate, in linear time.

use jsonschema::error::{TypeKind, ValidationErrorKind};
use jsonschema::{Draft, PatternOptions, ValidationError};
use serde_json::{json, Map, Value};
use std::panic::{catch_unwind, AssertUnwindSafe};

fn type_names(kind: &TypeKind) -> Vec<String> {
    match kind {
        TypeKind::Single(t) => vec![t.to_string()],
        TypeKind::Multiple(set) => set.iter().map(|t| t.to_string()).collect(),
    }
}

fn describe_all(errors: &[ValidationError<'_>]) -> Value {
    Value::Array(errors.iter().map(describe).collect())
}

fn describe(e: &ValidationError<'_>) -> Value {
    let kind = e.kind();
    let mut out = Map::new();
    out.insert("keyword".into(), json!(kind.keyword()));
    out.insert("instance_path".into(), json!(e.instance_path().as_str()));
    out.insert("schema_path".into(), json!(e.schema_path().as_str()));
    out.insert("instance".into(), e.instance().clone().into_owned());
    out.insert("message".into(), json!(e.to_string()));
    match kind {
        ValidationErrorKind::AdditionalItems { limit } => {
            out.insert("limit".into(), json!(limit));
        }
        ValidationErrorKind::AdditionalProperties { unexpected }
        | ValidationErrorKind::UnevaluatedProperties { unexpected }
        | ValidationErrorKind::UnevaluatedItems { unexpected } => {
            out.insert("unexpected".into(), json!(unexpected));
        }
        ValidationErrorKind::AnyOf { context }
        | ValidationErrorKind::OneOfNotValid { context }
        | ValidationErrorKind::OneOfMultipleValid { context } => {
            let branches: Vec<Value> = context.iter().map(|b| describe_all(b)).collect();
            out.insert("context".into(), Value::Array(branches));
        }
        ValidationErrorKind::Constant { expected_value } => {
            out.insert("expected".into(), (**expected_value).clone());
        }
        ValidationErrorKind::Enum { options } => {
            out.insert("options".into(), (**options).clone());
        }
        ValidationErrorKind::ExclusiveMaximum { limit }
        | ValidationErrorKind::ExclusiveMinimum { limit }
        | ValidationErrorKind::Maximum { limit }
        | ValidationErrorKind::Minimum { limit } => {
            out.insert("limit".into(), limit.clone());
        }
        ValidationErrorKind::Format { format } => {
            out.insert("format".into(), json!(format));
        }
        ValidationErrorKind::MaxItems { limit }
        | ValidationErrorKind::MaxLength { limit }
        | ValidationErrorKind::MaxProperties { limit }
        | ValidationErrorKind::MinItems { limit }
        | ValidationErrorKind::MinLength { limit }
        | ValidationErrorKind::MinProperties { limit } => {
            out.insert("limit".into(), json!(limit));
        }
        ValidationErrorKind::MultipleOf { multiple_of } => {
            out.insert("multiple_of".into(), json!(multiple_of));
        }
        ValidationErrorKind::Pattern { pattern } => {
            out.insert("pattern".into(), json!(pattern));
        }
        ValidationErrorKind::PropertyNames { error } => {
            out.insert("error".into(), describe(error));
        }
        ValidationErrorKind::Required { property } => {
            out.insert("property".into(), property.clone());
        }
        ValidationErrorKind::Type { kind } => {
            out.insert("types".into(), json!(type_names(kind)));
        }
        _ => {}
    }
    Value::Object(out)
}

fn run(draft: i32, schema: &[u8], instance: Option<&[u8]>) -> Value {
    let schema: Value = match serde_json::from_slice(schema) {
        Ok(v) => v,
        Err(e) => return json!({"schema_error": {"keyword": "", "message": e.to_string()}}),
    };
    let draft = match draft {
        4 => Draft::Draft4,
        6 => Draft::Draft6,
        _ => Draft::Draft7,
    };
    let built = jsonschema::options()
        .with_draft(draft)
        .should_validate_formats(true)
        .with_pattern_options(PatternOptions::regex())
        .build(&schema);
    let validator = match built {
        Ok(v) => v,
        Err(e) => return json!({"schema_error": describe(&e)}),
    };
    let Some(instance) = instance else {
        return json!({"errors": []});
    };
    let instance: Value = match serde_json::from_slice(instance) {
        Ok(v) => v,
        Err(e) => return json!({"instance_error": e.to_string()}),
    };
    let errors: Vec<Value> = validator
        .iter_errors(&instance)
        .map(|e| describe(&e))
        .collect();
    json!({"errors": errors})
}

/// Compiles the schema (`draft` 4, 6 or 7), then validates the instance when
/// one is given (`instance` null: only compile). Returns a JSON text of
/// `*out_len` bytes that the caller gives back with vlx_json_schema_free, or
/// null when the validator itself failed (a panic inside the crate).
///
/// # Safety
/// `schema` must point to `schema_len` readable bytes, `instance` to
/// `instance_len` bytes unless it is null, and `out_len` to a writable size.
#[no_mangle]
pub unsafe extern "C" fn vlx_json_schema_check(
    draft: i32,
    schema: *const u8,
    schema_len: usize,
    instance: *const u8,
    instance_len: usize,
    out_len: *mut usize,
) -> *mut u8 {
    let schema = std::slice::from_raw_parts(schema, schema_len);
    let instance = if instance.is_null() {
        None
    } else {
        Some(std::slice::from_raw_parts(instance, instance_len))
    };
    let outcome = catch_unwind(AssertUnwindSafe(|| {
        run(draft, schema, instance).to_string()
    }));
    match outcome {
        Ok(text) => {
            let mut bytes = text.into_bytes().into_boxed_slice();
            *out_len = bytes.len();
            let ptr = bytes.as_mut_ptr();
            std::mem::forget(bytes);
            ptr
        }
        Err(_) => {
            *out_len = 0;
            std::ptr::null_mut()
        }
    }
}

/// Gives back a text that vlx_json_schema_check returned.
///
/// # Safety
/// `ptr` and `len` must be exactly what one vlx_json_schema_check call
/// returned, given back once.
#[no_mangle]
pub unsafe extern "C" fn vlx_json_schema_free(ptr: *mut u8, len: usize) {
    if !ptr.is_null() {
        drop(Box::from_raw(std::ptr::slice_from_raw_parts_mut(ptr, len)));
    }
}
