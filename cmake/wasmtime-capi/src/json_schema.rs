//! A C entry point over the `jsonschema` crate for the engine's JSON Schema
//! built-ins. The engine owns every rule of those built-ins (draft choice,
//! messages, error order); this layer only compiles and runs the validator
//! and reports what it found, as JSON text:
//!
//!   {"schema_error": E}          the schema does not compile
//!   {"errors": [E, ...]}         the instance's errors (empty: valid)
//!   {"instance_error": text}     the instance is not JSON the crate reads
//!
//! A schema may be compiled once (vlx_json_schema_compile) and the validator
//! used for many instances (vlx_json_schema_validate), so that its keywords
//! and patterns are built only once.
//!
//!   E = {"keyword": text, "instance_path": JSON pointer, "schema_path":
//!        JSON pointer, "instance": the failing value, "message": text,
//!        ...the kind's own members (see `describe`)}
//!
//! Remote and file references are never fetched: the crate is built without
//! its retrievers, so such a `$ref` is a schema error. Patterns run on the
//! `regex` crate, in linear time.

use jsonschema::error::{TypeKind, ValidationErrorKind};
use jsonschema::{Draft, PatternOptions, ValidationError, Validator};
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

/// How deep a schema may nest (arrays and objects), so that reading,
/// compiling and dropping it, each recursive, stay within a thread's stack.
/// The engine refuses deeper JSON before it gets here; this is the check of
/// last resort. Documents keep the reader's own limit of 128.
const MAX_SCHEMA_DEPTH: usize = 512;

/// The nesting depth of a JSON text, counted without building anything.
fn nesting_depth(text: &[u8]) -> usize {
    let (mut depth, mut deepest) = (0usize, 0usize);
    let (mut in_string, mut escaped) = (false, false);
    for &b in text {
        if in_string {
            if escaped {
                escaped = false;
            } else if b == b'\\' {
                escaped = true;
            } else if b == b'"' {
                in_string = false;
            }
            continue;
        }
        match b {
            b'"' => in_string = true,
            b'[' | b'{' => {
                depth += 1;
                deepest = deepest.max(depth);
            }
            b']' | b'}' => depth = depth.saturating_sub(1),
            _ => {}
        }
    }
    deepest
}

fn read_schema(schema: &[u8]) -> Result<Value, String> {
    if nesting_depth(schema) > MAX_SCHEMA_DEPTH {
        return Err(format!("schema nested more than {MAX_SCHEMA_DEPTH} deep"));
    }
    let mut reader = serde_json::Deserializer::from_slice(schema);
    reader.disable_recursion_limit();
    let mut values = reader.into_iter::<Value>();
    let value = match values.next() {
        Some(v) => v.map_err(|e| e.to_string())?,
        None => return Err("EOF while parsing a value".into()),
    };
    match values.next() {
        None => Ok(value),
        Some(Ok(_)) => Err("trailing characters".into()),
        Some(Err(e)) => Err(e.to_string()),
    }
}

/// The validator for a schema, or the report of why it does not compile.
fn compile(draft: i32, schema: &[u8]) -> Result<Validator, Value> {
    let schema: Value = match read_schema(schema) {
        Ok(v) => v,
        Err(e) => return Err(json!({"schema_error": {"keyword": "", "message": e}})),
    };
    let draft = match draft {
        4 => Draft::Draft4,
        6 => Draft::Draft6,
        _ => Draft::Draft7,
    };
    jsonschema::options()
        .with_draft(draft)
        .should_validate_formats(true)
        .with_pattern_options(PatternOptions::regex())
        .build(&schema)
        .map_err(|e| {
            // The failing part of the schema is not needed, and could nest
            // as deep as the schema itself.
            let mut described = describe(&e);
            if let Value::Object(map) = &mut described {
                map.remove("instance");
            }
            json!({"schema_error": described})
        })
}

fn validate(validator: &Validator, instance: &[u8]) -> Value {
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

fn run(draft: i32, schema: &[u8], instance: Option<&[u8]>) -> Value {
    let validator = match compile(draft, schema) {
        Ok(v) => v,
        Err(report) => return report,
    };
    match instance {
        Some(instance) => validate(&validator, instance),
        None => json!({"errors": []}),
    }
}

/// Hands a report text to the caller, to be given back with
/// vlx_json_schema_free.
unsafe fn give_text(text: String, out_len: *mut usize) -> *mut u8 {
    let mut bytes = text.into_bytes().into_boxed_slice();
    *out_len = bytes.len();
    let ptr = bytes.as_mut_ptr();
    std::mem::forget(bytes);
    ptr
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
        Ok(text) => give_text(text, out_len),
        Err(_) => {
            *out_len = 0;
            std::ptr::null_mut()
        }
    }
}

/// A compiled schema, kept by the caller for as many instances as it likes
/// and given back once with vlx_json_schema_validator_free.
pub struct VlxValidator(Validator);

/// Compiles the schema (`draft` 4, 6 or 7) into a validator. Returns it, or
/// null with `*report` set to a text of `*report_len` bytes (give it back
/// with vlx_json_schema_free) that says why the schema does not compile, or
/// null with `*report` null when the validator itself failed.
///
/// # Safety
/// `schema` must point to `schema_len` readable bytes; `report` and
/// `report_len` must be writable.
#[no_mangle]
pub unsafe extern "C" fn vlx_json_schema_compile(
    draft: i32,
    schema: *const u8,
    schema_len: usize,
    report: *mut *mut u8,
    report_len: *mut usize,
) -> *mut VlxValidator {
    let schema = std::slice::from_raw_parts(schema, schema_len);
    *report = std::ptr::null_mut();
    *report_len = 0;
    match catch_unwind(AssertUnwindSafe(|| compile(draft, schema))) {
        Ok(Ok(validator)) => Box::into_raw(Box::new(VlxValidator(validator))),
        Ok(Err(refusal)) => {
            *report = give_text(refusal.to_string(), report_len);
            std::ptr::null_mut()
        }
        Err(_) => std::ptr::null_mut(),
    }
}

/// Validates the instance with a compiled schema: the report of
/// vlx_json_schema_check without "schema_error", or null when the validator
/// itself failed.
///
/// # Safety
/// `validator` must come from vlx_json_schema_compile and not yet be given
/// back; `instance` must point to `instance_len` readable bytes and `out_len`
/// to a writable size.
#[no_mangle]
pub unsafe extern "C" fn vlx_json_schema_validate(
    validator: *const VlxValidator,
    instance: *const u8,
    instance_len: usize,
    out_len: *mut usize,
) -> *mut u8 {
    let validator = &(*validator).0;
    let instance = std::slice::from_raw_parts(instance, instance_len);
    match catch_unwind(AssertUnwindSafe(|| validate(validator, instance).to_string())) {
        Ok(text) => give_text(text, out_len),
        Err(_) => {
            *out_len = 0;
            std::ptr::null_mut()
        }
    }
}

/// Gives back a validator that vlx_json_schema_compile returned.
///
/// # Safety
/// `validator` must be exactly what one vlx_json_schema_compile call
/// returned, given back once.
#[no_mangle]
pub unsafe extern "C" fn vlx_json_schema_validator_free(validator: *mut VlxValidator) {
    if !validator.is_null() {
        drop(Box::from_raw(validator));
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
