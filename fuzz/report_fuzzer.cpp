// Fuzzes the check command's reports on arbitrary bytes as the module path,
// a check's detail and what its process printed (the input split at NUL
// bytes): the JSON must parse back, the JUnit XML must be well formed to
// libxml2, and the text made safe must stay as it is when made safe again.
#ifdef MIREL_FUZZ_WITH_LIBXML2
#include <libxml/parser.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "check_report_output.h"

using namespace mirel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size && parts.size() < 8; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  parts.resize(8);
  const std::string safe = cli::SafeText(parts[0]);
  if (cli::SafeText(safe) != safe) std::abort();

  cli::CheckSummary summary;
  summary.module = parts[0];
  summary.seed = static_cast<uint32_t>(size);
  summary.strict = size % 2 == 0;
  const auto &checks = host::ContractChecks();
  for (size_t i = 1; i + 1 < parts.size(); i += 2) {
    cli::CheckRecord r;
    r.check = &checks[(i * 7 + size) % checks.size()];
    r.outcome.status = static_cast<host::CheckStatus>((i + size) % 5);
    r.outcome.detail = parts[i];
    r.output = parts[i + 1];
    r.seconds = static_cast<double>(i) / 3;
    summary.records.push_back(r);
  }
  summary.Count();

  const nlohmann::json json = nlohmann::json::parse(cli::ToJson(summary));
  if (json.at("module").get<std::string>() != safe) std::abort();

  const std::string xml = cli::ToJUnit(summary);
#ifdef MIREL_FUZZ_WITH_LIBXML2
  xmlDocPtr doc = xmlReadMemory(
      xml.data(), static_cast<int>(xml.size()), "junit.xml", nullptr,
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) std::abort();
  xmlFreeDoc(doc);
#else
  // A target without libxml2 (MinGW): the XML is still written, and read
  // back by the fuzz build and the Linux suites; the replay reports the
  // skip (MIREL_FUZZ_SKIPS).
#endif
  (void)cli::RecordLines(summary.records.front(), summary.strict);
  return 0;
}
