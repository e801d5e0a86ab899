// Study table: parsing and the study it makes. Leading byte: the model and test (from a
// short list of forms: factors, interactions, an intercept dropped, a column tested by name).
#include "fuzz/fuzz_support.h"
#include "table/table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace torva;
  Run run(&fuzz::quiet_host());
  fuzz::Bytes b{data, size};
  struct Form {
    const char *model, *test;
  };
  static const Form forms[] = {
      {"1 + time", "time"},
      {"1 + time + group", "group"},
      {"time + group + time:group", "time:group"},
      {"group:site + age - 1", "group, age"},
      {"0 + time + site", "site[b]"},
  };
  const Form &form = forms[b.take() % (sizeof forms / sizeof forms[0])];
  fuzz::run_reader([&] {
    Table table;
    parse_table(run, "fuzz.tsv", "/", reinterpret_cast<const char *>(b.data), b.size, table);
    TableRequest request;
    request.model = form.model;
    request.test = form.test;
    TableStudy study;
    build_table_study(run, table, request, study);
  });
  return 0;
}
