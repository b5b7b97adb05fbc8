// A login host's answer about how much of an upload it already holds.
// Properties: a size is only ever read from a line of digits alone, and
// reading the grouped form of a size never passes for a size.
#include "filemanager/upload_resume_plan.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  const std::string text = fuzz::as_text(data, size);
  const filemanager::RemoteUploadState state = filemanager::parse_remote_upload_state(text);
  if (state.kind == filemanager::RemoteUploadState::Kind::Size) {
    const std::string again = std::to_string(state.size);
    if (filemanager::parse_remote_upload_state(again).size != state.size) fuzz::property_broken("size not read back");
    if (state.size >= 1000 &&
        filemanager::parse_remote_upload_state(filemanager::grouped_bytes(state.size)).kind ==
            filemanager::RemoteUploadState::Kind::Size)
      fuzz::property_broken("a grouped figure read as a size");
  } else if (state.size != 0) {
    fuzz::property_broken("a size without a size answer");
  }
  return 0;
}
