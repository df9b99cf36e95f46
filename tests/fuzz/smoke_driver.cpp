// Runs the fuzz target without libFuzzer (GCC builds): the seed inputs, then a bounded number of
// deterministic mutations of them. Usage: json_fuzz_smoke [iterations]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 20000;
  const std::vector<std::string> seeds = {
      R"({"url":"http://127.0.0.1:8080","username":null,"password":"p","is_sidecar":true})",
      R"(["u",null,null,false])",
      R"({"type":"perform","snapshotId":"s","elementId":3,"action":"press"})",
      R"(["move",1.5,-2e3,null])",
      R"({"value":7,"type":"InProgress"})",
      R"({"controlEnabled":true,"allowedApps":["a","\u00e9"],"consentRevision":4294967295})",
      R"({"taskID":"t","title":"x","detail":"d","capturedAt":18446744073709551615,"tags":[]})",
      R"({"result":{"b":[1,2,{"c":null}],"a":"\ud83d\ude00"},"error":null,"token":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],"dx":-1,"scale":1e-7,"epoch":5,"modes":["windows"]})",
      R"({"windows":null})",
      R"({"name":"a","children":[{"name":"b","children":[]}]})",
      "[[[[[[[[[[]]]]]]]]]]",
      "\"\\u0001\\t/\xC3\xA9\"",
  };
  const std::string alphabet = "{}[],:\"\\ntfrue-0123456789.eE+ \t\n\xC3\xA9\xFF";
  std::mt19937_64 rng(20240601);
  auto run = [](const std::string& s) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  for (const auto& s : seeds)
    run(s);
  for (long i = 0; i < iterations; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0:
          s.erase(at, 1 + rng() % 3);
          break;
        case 1:
          s.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 2:
          s[at] = alphabet[rng() % alphabet.size()];
          break;
        default:
          s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 8));
      }
    }
    run(s);
  }
  std::printf("json fuzz smoke: %ld mutated inputs, no fault\n", iterations);
  return 0;
}
