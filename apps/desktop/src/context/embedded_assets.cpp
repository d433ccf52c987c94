// Kept apart from the rest of the context so that programs without the real
// asset table (unit tests with fixtures) link without it.
#include "context/app_context.h"

namespace velmio_desktop {

AssetSet embedded_assets() { return AssetSet(kEmbeddedAssets); }

}  // namespace velmio_desktop
