// Whole runs of the real program against the shared fakes: a small data set and the job run to
// its end with the fakes' settings.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/services.h"
#include "test_support.h"

namespace e2e {

inline const std::string kAccount = "001SBX000000000001";

inline fakes::Invoice NewInvoice(const std::string& id) {
  fakes::Invoice invoice;
  invoice.id = id;
  invoice.num = "N" + id;
  invoice.date = "15/03/2024";
  invoice.periode = "03/2024";
  invoice.ht_cents = 10000;
  invoice.ttc_cents = 12000;
  return invoice;
}

// The fakes' settings, then `extra` ("KEY=value"), which win.
inline std::vector<std::string> JobEnv(const fakes::Services& fakes,
                                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env = {"TZ=UTC"};
  for (const auto& [key, value] : fakes.JobSettings()) env.push_back(key + "=" + value);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

struct JobRun {
  int status = -1;  // the exit status, or 128 + the signal that ended the job
  std::string err;
};

// Runs the job to its end in `dir` (made if missing); its standard output must stay empty.
inline JobRun RunJob(const fakes::Services& fakes, const std::filesystem::path& dir,
                     const std::vector<std::string>& extra = {}) {
  std::filesystem::create_directories(dir);
  auto result = testsupport::RunProcess({std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge"}, dir,
                                        JobEnv(fakes, extra));
  EXPECT_EQ(result.out, "");
  return {result.exit_status, result.err};
}

// Every invoice of the data set: one record, one linked document.
inline void ExpectEachInvoiceOnceWithItsFile(fakes::Services& fakes, const std::string& context) {
  for (const fakes::Account& account : fakes.data().accounts) {
    for (const fakes::Invoice& invoice : account.invoices) {
      auto records = fakes.salesforce().RecordsFor(invoice.id);
      ASSERT_EQ(records.size(), 1u) << context << ": " << invoice.id;
      EXPECT_EQ(fakes.salesforce().LinkedDocuments(records[0].id).size(), 1u)
          << context << ": " << invoice.id;
    }
  }
}

}  // namespace e2e
