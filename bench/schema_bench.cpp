// Checking a tool call's arguments where a union member carries many
// patterns: an array of 5,000 objects under "anyOf" [patternProperties with
// 100 patterns, boolean]. Coercion tests every element against the members;
// the whole check coerces, builds the schema's validator and validates.
// Beside them, the anchor: one build of the schema's validator and one
// validation of the same arguments.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "agent/json_schema.hpp"
#include "agent/schema.hpp"

namespace {

using tavrin_platform::Json;
namespace schema = tavrin_agent::schema;

const Json& many_patterns_schema() {
  static const Json s = [] {
    Json patterns = Json::object();
    for (int i = 0; i < 100; ++i) patterns[fmt::format("^field_{:02}_[a-z]+$", i)] = Json::object();
    Json item{{"anyOf", Json::array({Json{{"patternProperties", patterns}}, Json{{"type", "boolean"}}})}};
    return Json{{"type", "object"},
                {"properties", {{"items", {{"type", "array"}, {"items", item}}}}},
                {"required", Json::array({"items"})}};
  }();
  return s;
}

const Json& many_items() {
  static const Json a = [] {
    Json items = Json::array();
    for (int i = 0; i < 5000; ++i) items.push_back(Json{{fmt::format("field_{:02}_x", i % 100), i}});
    return Json{{"items", items}};
  }();
  return a;
}

// Coercion alone: every element tested against the union's members.
void BM_Coerce(benchmark::State& state) {
  for (auto _ : state) {
    auto coerced = schema::coerce(many_items(), many_patterns_schema());
    benchmark::DoNotOptimize(coerced);
  }
}

// Coercion, then the validation of the coerced arguments.
void BM_ValidateToolArguments(benchmark::State& state) {
  for (auto _ : state) {
    auto r = schema::validate_tool_arguments("t", many_patterns_schema(), many_items());
    if (!r.ok()) state.SkipWithError("the arguments did not validate");
    benchmark::DoNotOptimize(r);
  }
}

// The anchor: one validator built and one validation, no coercion.
void BM_BuildOnceAndValidate(benchmark::State& state) {
  for (auto _ : state) {
    auto v = schema::Validator::build(many_patterns_schema());
    if (!v.ok() || !v->is_valid(many_items())) state.SkipWithError("the arguments did not validate");
    benchmark::DoNotOptimize(v);
  }
}

}  // namespace

BENCHMARK(BM_Coerce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateToolArguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildOnceAndValidate)->Unit(benchmark::kMillisecond);
