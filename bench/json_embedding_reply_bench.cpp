// Reads a 10 MB embedding-style reply into floats with our reader, beside
// nlohmann::json::parse of the same text (alone, and followed by the conversion to
// floats that a caller would need), in the same run. Prints best-of-N times and ratios.

#include <vyrn/core/json_reader.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

std::string make_reply(std::size_t target_bytes, std::size_t dims) {
  std::mt19937 rng(1234);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::string s = R"({"object":"list","data":[)";
  char buf[32];
  for (std::size_t i = 0; s.size() < target_bytes; ++i) {
    if (i) s += ',';
    s += R"({"object":"embedding","index":)" + std::to_string(i) + R"(,"embedding":[)";
    for (std::size_t d = 0; d < dims; ++d) {
      if (d) s += ',';
      std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(dist(rng)));
      s += buf;
    }
    s += "]}";
  }
  s += R"(],"model":"text-embedding-3-small","usage":{"prompt_tokens":8,"total_tokens":8}})";
  return s;
}

struct Embeddings {
  std::vector<std::vector<float>> vectors;
};

struct Item {
  std::vector<float> embedding;
};

constexpr vyrn::JsonRecord<Item, 1> kItem{
    "struct EmbeddingData",
    {{{"embedding", vyrn::FieldRule::required,
       [](vyrn::JsonReader& r, Item& it) { it.embedding = r.read_f32_array(); }}}}};

constexpr vyrn::JsonRecord<Embeddings, 1> kReply{
    "struct EmbeddingResponse",
    {{{"data", vyrn::FieldRule::required, [](vyrn::JsonReader& r, Embeddings& e) {
         r.begin_array("a sequence");
         while (r.next_element()) e.vectors.push_back(kItem.read(r).embedding);
       }}}}};

template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const std::string text = make_reply(10u << 20, 1536);
  const double mb = static_cast<double>(text.size()) / (1 << 20);
  constexpr int kRuns = 10;

  std::size_t ours_count = 0, theirs_count = 0;
  const double ours = best_ms(kRuns, [&] {
    const Embeddings e = vyrn::read_json_record(text, kReply);
    ours_count = e.vectors.size() * (e.vectors.empty() ? 0 : e.vectors[0].size());
  });
  const double parse_only = best_ms(kRuns, [&] {
    const nlohmann::json j = nlohmann::json::parse(text);
    theirs_count = j.at("data").size();
  });
  const double parse_convert = best_ms(kRuns, [&] {
    const nlohmann::json j = nlohmann::json::parse(text);
    std::vector<std::vector<float>> vectors;
    for (const auto& item : j.at("data")) {
      std::vector<float> v;
      v.reserve(item.at("embedding").size());
      for (const auto& x : item.at("embedding")) v.push_back(x.get<float>());
      vectors.push_back(std::move(v));
    }
  });

  std::printf("reply: %.1f MB, %zu vectors, %zu floats\n", mb, theirs_count, ours_count);
  std::printf("vyrn reader -> floats      : %8.2f ms  (%6.1f MB/s)\n", ours, mb / ours * 1000);
  std::printf("nlohmann::json::parse      : %8.2f ms  (%6.1f MB/s)\n", parse_only,
              mb / parse_only * 1000);
  std::printf("nlohmann parse + to floats : %8.2f ms  (%6.1f MB/s)\n", parse_convert,
              mb / parse_convert * 1000);
  std::printf("ratio nlohmann parse / vyrn: %.2fx\n", parse_only / ours);
  return 0;
}
