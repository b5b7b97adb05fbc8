#pragma once
// A small feature table for the smart filter and the ranking: alpha has a
// CPU and a GPU node type (CUDA 10.2 and 11.2), beta shares alpha's CPU
// label with other figures and has an older GPU (10.2 only), gamma is an
// ARM system without GPUs.
#include <string>
#include <vector>

#include "smartq/feature_table.h"

namespace vantrel::smartq::fixture {

inline const char* kAlphaFeatures = R"({
 "System": {"CPU_48": "alpha", "GPU_4": "alpha"},
 "CPU_Cores": {"CPU_48": 48, "GPU_4": 32},
 "CPU_RAM": {"CPU_48": 192, "GPU_4": 512},
 "GPU_Count": {"CPU_48": 0, "GPU_4": 4},
 "GPU_RAM": {"CPU_48": 0, "GPU_4": 40},
 "Architecture": {"CPU_48": "x86_64", "GPU_4": "x86_64"},
 "CUDA_Version": {"CPU_48": [], "GPU_4": ["10.2", "11.2"]},
 "Node_Types": {"CPU_48": {"vantrel": "cpu", "show_queues": "standard"},
                "GPU_4": {"vantrel": "gpu", "show_queues": "gpu"}}
})";

inline const char* kBetaFeatures = R"({
 "System": {"CPU_48": "beta", "GPU_2": "beta"},
 "CPU_Cores": {"CPU_48": 24, "GPU_2": 16},
 "CPU_RAM": {"CPU_48": 96, "GPU_2": 128},
 "GPU_Count": {"CPU_48": 0, "GPU_2": 2},
 "GPU_RAM": {"CPU_48": 0, "GPU_2": 16},
 "Architecture": {"CPU_48": "x86_64", "GPU_2": "x86_64"},
 "CUDA_Version": {"CPU_48": [], "GPU_2": ["10.2"]}
})";

inline const char* kGammaFeatures = R"({
 "System": {"ARM_64": "gamma"},
 "CPU_Cores": {"ARM_64": 64},
 "CPU_RAM": {"ARM_64": 256},
 "GPU_Count": {"ARM_64": 0},
 "GPU_RAM": {"ARM_64": 0},
 "Architecture": {"ARM_64": "aarch64"},
 "CUDA_Version": {"ARM_64": []}
})";

inline std::vector<FeatureRow> fixture_rows() {
  std::vector<FeatureRow> rows;
  for (const char* text : {kAlphaFeatures, kBetaFeatures, kGammaFeatures}) {
    auto parsed = parse_feature_file(text);
    rows.insert(rows.end(), parsed.rows.begin(), parsed.rows.end());
  }
  return rows;
}

}  // namespace vantrel::smartq::fixture
