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
//!
//! A validation may be watched (vlx_json_schema_validate given a
//! `keep_going`): it is asked at every step (a subschema applied to a value,
//! and an error described), with the bytes that the calling thread's Rust
//! heap grew by since it was last asked (0: none; a high-water mark, so freed
//! bytes are not given back). Once it answers false the run stops where it
//! is, and the report is
//!
//!   {"stopped": true}

use jsonschema::error::{TypeKind, ValidationErrorKind};
use jsonschema::{Draft, Keyword, PatternOptions, ValidationError, Validator};
use serde_json::{json, Map, Value};
use std::alloc::{GlobalAlloc, Layout, System};
use std::cell::Cell;
use std::os::raw::c_void;
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::sync::Once;

/// The system allocator, counting the heap bytes that each thread holds
/// (net of what it frees), so that a watched validation can report its memory as it
/// grows: the crate builds every error before it returns any.
struct Counting;

thread_local! {
    static HELD: Cell<isize> = const { Cell::new(0) };
}

fn held(delta: isize) {
    let _ = HELD.try_with(|h| h.set(h.get().wrapping_add(delta)));
}

/// What an allocation of `size` bytes takes from the C heap: a chunk with an
/// 8-byte header, in steps of 16 bytes, at least 32 (the crate makes many
/// small allocations, for which this is twice their size or more).
fn chunk(size: usize) -> isize {
    ((size + 8 + 15) & !15).max(32) as isize
}

unsafe impl GlobalAlloc for Counting {
    unsafe fn alloc(&self, layout: Layout) -> *mut u8 {
        let p = System.alloc(layout);
        if !p.is_null() {
            held(chunk(layout.size()));
        }
        p
    }
    unsafe fn alloc_zeroed(&self, layout: Layout) -> *mut u8 {
        let p = System.alloc_zeroed(layout);
        if !p.is_null() {
            held(chunk(layout.size()));
        }
        p
    }
    unsafe fn dealloc(&self, p: *mut u8, layout: Layout) {
        System.dealloc(p, layout);
        held(-chunk(layout.size()));
    }
    unsafe fn realloc(&self, p: *mut u8, layout: Layout, new_size: usize) -> *mut u8 {
        let q = System.realloc(p, layout, new_size);
        if !q.is_null() {
            held(chunk(new_size) - chunk(layout.size()));
        }
        q
    }
}

#[global_allocator]
static ALLOCATOR: Counting = Counting;

/// Asked at every step of a watched validation; false stops it.
pub type KeepGoing = unsafe extern "C" fn(ctx: *mut c_void, bytes: usize) -> bool;

/// The watch of the validation on this thread: the caller's function, and
/// the heap's size when the watch began and its highest growth reported.
#[derive(Clone, Copy)]
struct Watch {
    keep_going: KeepGoing,
    ctx: *mut c_void,
    base: isize,
    reported: isize,
}

thread_local! {
    static WATCH: Cell<Option<Watch>> = const { Cell::new(None) };
}

/// The payload that unwinds a stopped validation out of the crate's frames
/// (the crate collects every error before it returns any, so nothing else
/// can end it early).
struct Stopped;

fn keep_going() {
    let Some(mut w) = WATCH.with(|w| w.get()) else { return };
    let grown = HELD.with(|h| h.get()).wrapping_sub(w.base);
    let mut bytes = 0;
    if grown > w.reported {
        bytes = (grown - w.reported) as usize;
        w.reported = grown;
        WATCH.with(|cell| cell.set(Some(w)));
    }
    // SAFETY: the function and its context are the caller's, valid for the
    // watched call.
    if !unsafe { (w.keep_going)(w.ctx, bytes) } {
        std::panic::panic_any(Stopped);
    }
}

/// A stop is no failure: the default panic report (a line on standard
/// error) is kept for every other panic.
fn quiet_stops() {
    static ONCE: Once = Once::new();
    ONCE.call_once(|| {
        let report = std::panic::take_hook();
        std::panic::set_hook(Box::new(move |info| {
            if info.payload().downcast_ref::<Stopped>().is_none() {
                report(info);
            }
        }));
    });
}

/// The keyword that a watched run adds to every subschema: it accepts every
/// value, and asks `keep_going` each time it is applied.
const TICK: &str = "x-virelantix-step";

struct Tick;

impl<'i> Keyword<'i> for Tick {
    fn validate(&self, _: &'i Value) -> Result<(), ValidationError<'i>> {
        keep_going();
        Ok(())
    }
    fn is_valid(&self, _: &'i Value) -> bool {
        keep_going();
        true
    }
}

/// Adds TICK to `schema` and to each of its subschemas (the places where
/// drafts 4, 6 and 7 read a schema; maps of names to schemas and arrays of
/// schemas included). Boolean schemas stay as they are.
fn add_ticks(schema: &mut Value) {
    let Value::Object(map) = schema else { return };
    for (key, value) in map.iter_mut() {
        match key.as_str() {
            "additionalItems" | "additionalProperties" | "contains" | "else" | "if" | "not"
            | "propertyNames" | "then" => add_ticks(value),
            "items" => match value {
                Value::Array(list) => list.iter_mut().for_each(add_ticks),
                _ => add_ticks(value),
            },
            "allOf" | "anyOf" | "oneOf" => {
                if let Value::Array(list) = value {
                    list.iter_mut().for_each(add_ticks);
                }
            }
            "definitions" | "properties" | "patternProperties" | "dependencies" => {
                if let Value::Object(named) = value {
                    // A dependency that is an array of names is no schema.
                    named.values_mut().for_each(add_ticks);
                }
            }
            _ => {}
        }
    }
    map.insert(TICK.into(), Value::Bool(true));
}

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
    // Every compiled schema carries the step keyword, which does nothing
    // unless the validation is watched.
    let mut schema = schema;
    add_ticks(&mut schema);
    jsonschema::options()
        .with_draft(draft)
        .should_validate_formats(true)
        .with_pattern_options(PatternOptions::regex())
        .with_keyword(TICK, |_, _, _| Ok(Box::new(Tick)))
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
    let mut errors = Vec::new();
    for e in validator.iter_errors(&instance) {
        errors.push(describe(&e));
        keep_going();
    }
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

/// Runs `report` under `watch` (none: unwatched) and hands its text to the
/// caller: {"stopped": true} when the watch stopped it, null when the
/// validator itself failed (a panic inside the crate).
unsafe fn watched(
    watch: Option<(KeepGoing, *mut c_void)>,
    out_len: *mut usize,
    report: impl FnOnce() -> Value,
) -> *mut u8 {
    if watch.is_some() {
        quiet_stops();
    }
    let base = HELD.with(|h| h.get());
    WATCH.with(|w| {
        w.set(watch.map(|(keep_going, ctx)| Watch { keep_going, ctx, base, reported: 0 }))
    });
    let outcome = catch_unwind(AssertUnwindSafe(|| {
        let report = report();
        keep_going(); // the instance and the errors as read so far
        report.to_string()
    }));
    WATCH.with(|w| w.set(None));
    let outcome = match outcome {
        Err(payload) if payload.downcast_ref::<Stopped>().is_some() => {
            Ok(json!({"stopped": true}).to_string())
        }
        other => other,
    };
    match outcome {
        Ok(text) => give_text(text, out_len),
        Err(_) => {
            *out_len = 0;
            std::ptr::null_mut()
        }
    }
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
    watched(None, out_len, || run(draft, schema, instance))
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

/// Validates the instance with a compiled schema, watched by `keep_going`
/// when it is not null (called with `ctx` on the calling thread only,
/// during this call): the report of
/// vlx_json_schema_check without "schema_error", or null when the validator
/// itself failed.
///
/// # Safety
/// `validator` must come from vlx_json_schema_compile and not yet be given
/// back; `instance` must point to `instance_len` readable bytes and `out_len`
/// to a writable size; `keep_going`, when given, must be safe to call with
/// `ctx` for the whole call, and must not unwind.
#[no_mangle]
pub unsafe extern "C" fn vlx_json_schema_validate(
    validator: *const VlxValidator,
    instance: *const u8,
    instance_len: usize,
    out_len: *mut usize,
    keep_going: Option<KeepGoing>,
    ctx: *mut c_void,
) -> *mut u8 {
    let validator = &(*validator).0;
    let instance = std::slice::from_raw_parts(instance, instance_len);
    watched(keep_going.map(|k| (k, ctx)), out_len, || validate(validator, instance))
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
