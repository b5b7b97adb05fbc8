// A copy's output (scp's and rsync's progress meters, any other text) read
// for the figure that tells whether the copy moved on. Properties: a figure
// is its own figure, and a line repeated shows no progress.
#include "filemanager/copy_progress.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  const std::string text = fuzz::as_text(data, size);
  filemanager::CopyProgress progress;
  for (const auto& line : fuzz::split_on(text, '\n')) {
    const std::string figure = filemanager::progress_figure(line);
    if (filemanager::progress_figure(figure) != figure) fuzz::property_broken("a figure is not its own figure");
    progress.moved(line);
    if (progress.moved(line)) fuzz::property_broken("a repeated line counted as progress");
  }
  return 0;
}
