// The GPU renderer interface. No GPU renderer is built into this program: the lookup
// answers none, and every picture goes through the SDL renderer.
#pragma once

#include <SDL.h>

#include "tqutil/buffer.h"
#include "tqutil/dict.h"
#include "tqutil/frame.h"

struct DisplayParams;
struct VulkanRenderer;

struct VulkanRendererOps {
    int (*create)(VulkanRenderer *renderer, SDL_Window *window, TQDictionary *opts);
    int (*get_hw_device)(VulkanRenderer *renderer, TQBufferRef **device);
    int (*display)(VulkanRenderer *renderer, TQFrame *frame, DisplayParams *params);
    int (*resize)(VulkanRenderer *renderer, int width, int height);
    void (*destroy)(VulkanRenderer *renderer);
};

struct VulkanRenderer {
    const VulkanRendererOps *ops;
};

// The built-in renderer, or null when the program has none (always here).
VulkanRenderer *vulkan_renderer_get(void);
int vulkan_renderer_create(VulkanRenderer *renderer, SDL_Window *window, TQDictionary *opts);
int vulkan_renderer_get_hw_device(VulkanRenderer *renderer, TQBufferRef **device);
int vulkan_renderer_display(VulkanRenderer *renderer, TQFrame *frame, DisplayParams *params);
int vulkan_renderer_resize(VulkanRenderer *renderer, int width, int height);
void vulkan_renderer_destroy(VulkanRenderer *renderer);
