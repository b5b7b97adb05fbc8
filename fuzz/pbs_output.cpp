// PBS's answers as a login host returns them.
#include "fuzz_support.h"
#include "schedulers/pbs_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::schedulers::pbs;
  const std::string text = vantrel::fuzz::as_text(data, size);
  parse_qstat_u(text);
  parse_qstat_f(text);
  queued_in_hie(text);
  auto lines = vantrel::fuzz::split_on(text, '\n');
  addresses_of(cray_vnode_names(lines), text);
  for (const auto& line : lines) vnode_type(line);
  return 0;
}
