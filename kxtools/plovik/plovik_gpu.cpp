// Dispatch of the GPU renderer interface; without a renderer every call refuses.
#include "plovik/plovik_gpu.h"

#include <cerrno>

#include "tqutil/common.h"

// Forwards each renderer call through the ops table of the renderer object it is given. The lookup
// returns null, and a null renderer makes the int calls answer TQERROR(ENOSYS) and the destroy
// call do nothing, so the lookup's result can be passed on without a test. Other results come
// straight from the implementation.
VulkanRenderer *vulkan_renderer_get(void) { return nullptr; }

int vulkan_renderer_create(VulkanRenderer *renderer, SDL_Window *window, TQDictionary *opts)
{
    return renderer ? renderer->ops->create(renderer, window, opts) : TQERROR(ENOSYS);
}

int vulkan_renderer_get_hw_device(VulkanRenderer *renderer, TQBufferRef **device)
{
    return renderer ? renderer->ops->get_hw_device(renderer, device) : TQERROR(ENOSYS);
}

int vulkan_renderer_display(VulkanRenderer *renderer, TQFrame *frame, DisplayParams *params)
{
    return renderer ? renderer->ops->display(renderer, frame, params) : TQERROR(ENOSYS);
}

int vulkan_renderer_resize(VulkanRenderer *renderer, int width, int height)
{
    return renderer ? renderer->ops->resize(renderer, width, height) : TQERROR(ENOSYS);
}

void vulkan_renderer_destroy(VulkanRenderer *renderer)
{
    if (renderer)
        renderer->ops->destroy(renderer);
}
