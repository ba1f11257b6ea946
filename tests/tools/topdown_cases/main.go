// Command topdown_cases compiles the policy compiler's evaluation test corpus
// (v1/test/cases/testdata of the opa module, Rego v0 and v1 cases) into
// WebAssembly test cases that tests/opa_cases runs through the engine's
// policy runtime.
//
//	topdown_cases -src DIR -out DIR
//
// One JSON file per corpus file, in the format of the compiler's own wasm
// test cases:
//
//	{"cases": [{"note", "query", "wasm", "data"?, "input"?,
//	            "want_result" | "want_defined" | "want_error", "sort_bindings"?}]}
//
// A case is left out, and counted by reason on standard output, when the
// compiler does not turn it into a module (type errors and other compile-time
// failures are the compiler's business, not the runtime's), when the
// compiler's own wasm suite excludes it, or when it sets environment
// variables. An error the corpus expects only in strict mode is an empty
// result set, since compiled modules never run in strict mode; a conflict
// error is matched by its text. Other expected error codes are kept as
// "want_error" with the code as the text to find.
package main

import (
	"context"
	"encoding/base64"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"path/filepath"
	"sort"
	"strings"

	"github.com/open-policy-agent/opa/v1/ast"
	"github.com/open-policy-agent/opa/v1/rego"
	"github.com/open-policy-agent/opa/v1/test/cases"
	"github.com/open-policy-agent/opa/v1/util"
)

type outCase struct {
	Note         string           `json:"note"`
	Query        string           `json:"query"`
	Wasm         string           `json:"wasm"`
	Data         *map[string]any  `json:"data,omitempty"`
	Input        *any             `json:"input,omitempty"`
	WantResult   *[]map[string]any `json:"want_result,omitempty"`
	WantDefined  *bool            `json:"want_defined,omitempty"`
	WantError    *string          `json:"want_error,omitempty"`
	SortBindings bool             `json:"sort_bindings,omitempty"`
}

type outFile struct {
	Cases []outCase `json:"cases"`
}

func main() {
	src := flag.String("src", "", "the opa module's folder")
	out := flag.String("out", "", "where the JSON case files go")
	flag.Parse()
	if *src == "" || *out == "" {
		fmt.Fprintln(os.Stderr, "usage: topdown_cases -src DIR -out DIR")
		os.Exit(2)
	}
	if err := run(*src, *out); err != nil {
		fmt.Fprintln(os.Stderr, "topdown_cases:", err)
		os.Exit(1)
	}
}

func loadExceptions(src string) (map[string]bool, error) {
	bs, err := os.ReadFile(filepath.Join(src, "internal/wasm/sdk/test/e2e/exceptions.yaml"))
	if err != nil {
		return nil, err
	}
	var m map[string]string
	if err := util.Unmarshal(bs, &m); err != nil {
		return nil, err
	}
	out := map[string]bool{}
	for k := range m {
		out[k] = true
	}
	return out, nil
}

func run(src, out string) error {
	exceptions, err := loadExceptions(src)
	if err != nil {
		return err
	}
	if err := os.MkdirAll(out, 0o755); err != nil {
		return err
	}
	ctx := context.Background()
	skipped := map[string]int{}
	written := 0
	for _, version := range []string{"v0", "v1"} {
		regoVersion := ast.RegoV1
		if version == "v0" {
			regoVersion = ast.RegoV0
		}
		set, err := cases.Load(filepath.Join(src, "v1/test/cases/testdata", version))
		if err != nil {
			return err
		}
		files := map[string][]outCase{}
		for _, tc := range set.Cases {
			oc, reason := compile(ctx, tc, regoVersion, exceptions)
			if reason != "" {
				skipped[reason]++
				continue
			}
			oc.Note = version + "/" + tc.Note
			rel, _ := filepath.Rel(filepath.Join(src, "v1/test/cases/testdata", version), tc.Filename)
			name := version + "_" + strings.ReplaceAll(strings.TrimSuffix(rel, filepath.Ext(rel)), "/", "_") + ".json"
			files[name] = append(files[name], oc)
			written++
		}
		names := make([]string, 0, len(files))
		for name := range files {
			names = append(names, name)
		}
		sort.Strings(names)
		for _, name := range names {
			bs, err := json.Marshal(outFile{Cases: files[name]})
			if err != nil {
				return err
			}
			if err := os.WriteFile(filepath.Join(out, name), bs, 0o644); err != nil {
				return err
			}
		}
	}
	fmt.Printf("topdown_cases: %d cases written\n", written)
	reasons := make([]string, 0, len(skipped))
	for r := range skipped {
		reasons = append(reasons, r)
	}
	sort.Strings(reasons)
	for _, r := range reasons {
		fmt.Printf("topdown_cases: %d left out: %s\n", skipped[r], r)
	}
	return nil
}

func compile(ctx context.Context, tc cases.TestCase, version ast.RegoVersion, exceptions map[string]bool) (outCase, string) {
	if exceptions[tc.Note] {
		return outCase{}, "excluded by the compiler's own wasm suite"
	}
	if len(tc.Env) > 0 {
		return outCase{}, "sets environment variables"
	}
	oc := outCase{Query: tc.Query, Data: tc.Data, SortBindings: tc.SortBindings}
	switch {
	case tc.WantErrorCode != nil || tc.WantError != nil:
		if tc.StrictError {
			empty := []map[string]any{}
			oc.WantResult = &empty
		} else {
			text := ""
			if tc.WantErrorCode != nil {
				text = *tc.WantErrorCode
			}
			if text == "eval_conflict_error" {
				text = "conflict"
			} else if tc.WantError != nil {
				text = *tc.WantError
			}
			oc.WantError = &text
		}
	case tc.WantResult != nil:
		oc.WantResult = tc.WantResult
	case tc.WantDefined != nil:
		oc.WantDefined = tc.WantDefined
	default:
		return outCase{}, "no expectation"
	}
	if tc.InputTerm != nil {
		term, err := ast.ParseTerm(*tc.InputTerm)
		if err != nil {
			return outCase{}, "input term does not parse"
		}
		v, err := ast.JSON(term.Value)
		if err != nil {
			return outCase{}, "input term is not JSON"
		}
		oc.Input = &v
	} else if tc.Input != nil {
		oc.Input = tc.Input
	}
	caps := ast.CapabilitiesForThisVersion(ast.CapabilitiesExperimentalKeywords(tc.ExperimentalKeywords))
	opts := []func(*rego.Rego){
		rego.Query(tc.Query),
		rego.SetRegoVersion(version),
		rego.Capabilities(caps),
	}
	for i, m := range tc.Modules {
		opts = append(opts, rego.Module(fmt.Sprintf("module-%d.rego", i), m))
	}
	cr, err := rego.New(opts...).Compile(ctx)
	if err != nil {
		return outCase{}, "does not compile to wasm"
	}
	oc.Wasm = base64.StdEncoding.EncodeToString(cr.Bytes)
	return oc, ""
}
