// The model catalog compiled into the program. Change it only together with a new build.
#include "nightweave_core/model_manager/catalog.hpp"

namespace nightweave_core::model_manager::catalog {

// embedded() parses this text and aborts if it fails. check_catalog, when run on it, requires
// unique ids and a role from its seven roles. Each tier must be one of T0 to T4, and the three
// size fields must be finite and not negative. Every id in a set must name a listed model, and
// every tier needs a warm key and an optional key. Each of the three disk classes needs a
// non-empty list. A model's tiers list is not compared with set membership, and the version,
// runtime and gpu_required fields are not checked by it.
std::string_view embedded_catalog_text() {
  static constexpr std::string_view text = R"json({
  "version": "2026.06.2",
  "models": [
    {
      "id": "nomic-embed-text",
      "runtime": "ollama",
      "download_size_gb": 0.3,
      "min_ram_gb": 2.0,
      "min_vram_gb": 0.0,
      "gpu_required": false,
      "role_hint": "embed",
      "tiers": [
        "T0",
        "T1",
        "T2",
        "T3",
        "T4"
      ]
    },
    {
      "id": "llama3.2:3b",
      "runtime": "ollama",
      "download_size_gb": 2.0,
      "min_ram_gb": 3.0,
      "min_vram_gb": 0.0,
      "gpu_required": false,
      "role_hint": "write",
      "tiers": [
        "T0",
        "T1"
      ]
    },
    {
      "id": "phi3:mini",
      "runtime": "ollama",
      "download_size_gb": 2.3,
      "min_ram_gb": 3.0,
      "min_vram_gb": 0.0,
      "gpu_required": false,
      "role_hint": "ideate",
      "tiers": [
        "T0"
      ]
    },
    {
      "id": "granite4.1:8b",
      "runtime": "ollama",
      "download_size_gb": 5.0,
      "min_ram_gb": 6.0,
      "min_vram_gb": 0.0,
      "gpu_required": false,
      "role_hint": "write",
      "tiers": [
        "T1",
        "T2",
        "T3",
        "T4"
      ]
    },
    {
      "id": "gemma4:e4b",
      "runtime": "ollama",
      "download_size_gb": 4.0,
      "min_ram_gb": 5.0,
      "min_vram_gb": 0.0,
      "gpu_required": false,
      "role_hint": "ideate",
      "tiers": [
        "T2",
        "T3",
        "T4"
      ]
    },
    {
      "id": "qwen2.5:7b",
      "runtime": "ollama",
      "download_size_gb": 4.7,
      "min_ram_gb": 6.0,
      "min_vram_gb": 0.0,
      "gpu_required": false,
      "role_hint": "improve",
      "tiers": [
        "T2",
        "T3",
        "T4"
      ]
    },
    {
      "id": "qwen2.5-coder:7b",
      "runtime": "ollama",
      "download_size_gb": 4.7,
      "min_ram_gb": 6.0,
      "min_vram_gb": 0.0,
      "gpu_required": false,
      "role_hint": "code",
      "tiers": [
        "T2",
        "T3",
        "T4"
      ]
    },
    {
      "id": "mistral-nemo:12b",
      "runtime": "ollama",
      "download_size_gb": 7.5,
      "min_ram_gb": 10.0,
      "min_vram_gb": 0.0,
      "gpu_required": false,
      "role_hint": "develop",
      "tiers": [
        "T3",
        "T4"
      ]
    },
    {
      "id": "phi4:14b",
      "runtime": "ollama",
      "download_size_gb": 9.0,
      "min_ram_gb": 12.0,
      "min_vram_gb": 0.0,
      "gpu_required": false,
      "role_hint": "improve",
      "tiers": [
        "T3",
        "T4"
      ]
    },
    {
      "id": "qwen2.5:32b",
      "runtime": "ollama",
      "download_size_gb": 20.0,
      "min_ram_gb": 24.0,
      "min_vram_gb": 18.0,
      "gpu_required": true,
      "role_hint": "judge",
      "tiers": [
        "T3",
        "T4"
      ]
    },
    {
      "id": "granite4.1:30b",
      "runtime": "ollama",
      "download_size_gb": 18.0,
      "min_ram_gb": 22.0,
      "min_vram_gb": 16.0,
      "gpu_required": true,
      "role_hint": "judge",
      "tiers": [
        "T3",
        "T4"
      ]
    }
  ],
  "tier_warm_sets": {
    "T0": [
      "nomic-embed-text",
      "llama3.2:3b"
    ],
    "T1": [
      "nomic-embed-text",
      "granite4.1:8b"
    ],
    "T2": [
      "nomic-embed-text",
      "granite4.1:8b",
      "qwen2.5:7b",
      "gemma4:e4b",
      "qwen2.5-coder:7b"
    ],
    "T3": [
      "nomic-embed-text",
      "granite4.1:8b",
      "qwen2.5:7b",
      "gemma4:e4b",
      "phi4:14b",
      "qwen2.5-coder:7b",
      "mistral-nemo:12b"
    ],
    "T4": [
      "nomic-embed-text",
      "granite4.1:8b",
      "qwen2.5:7b",
      "gemma4:e4b",
      "phi4:14b",
      "qwen2.5-coder:7b",
      "mistral-nemo:12b",
      "qwen2.5:32b",
      "granite4.1:30b"
    ]
  },
  "tier_optional": {
    "T0": [
      "phi3:mini"
    ],
    "T1": [
      "qwen2.5:7b"
    ],
    "T2": [
      "phi4:14b"
    ],
    "T3": [
      "granite4.1:30b"
    ],
    "T4": []
  },
  "disk_warm_sets": {
    "constrained": [
      "nomic-embed-text",
      "granite4.1:8b"
    ],
    "moderate": [
      "nomic-embed-text",
      "granite4.1:8b",
      "qwen2.5:7b",
      "gemma4:e4b",
      "qwen2.5-coder:7b"
    ],
    "generous": [
      "nomic-embed-text",
      "granite4.1:8b",
      "qwen2.5:7b",
      "gemma4:e4b",
      "phi4:14b",
      "qwen2.5-coder:7b",
      "mistral-nemo:12b"
    ]
  }
}
)json";
  // The view refers to a string literal with static storage, so it stays valid for the whole run.
  // Each call returns the same characters. Here the constrained disk set equals the T1 warm set,
  // moderate equals T2 and generous equals T3, in the same order. Editing a tier set therefore
  // leaves its matching disk set unchanged unless both are edited. Only the two models with a
  // non-zero min_vram_gb have gpu_required true. The "T4": [] optional entry must stay as a key
  // even when empty, because check_catalog reports a missing optional key for any tier.
  return text;
}

}  // namespace nightweave_core::model_manager::catalog
