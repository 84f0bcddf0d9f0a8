// Fixing a model's symbolic input sizes before it is loaded, so the engine plans the graph once.

#include <fmt/format.h>
#include <onnx/onnx_pb.h>

#include <map>

#include "vision/backend.hpp"

namespace vision::backend {

// Learns sizes from the first input and applies them by name to graph inputs and outputs. With a
// first input [N, 3, H, W] and shape {1, 3, 640, 640}, N becomes 1, H and W become 640, and an
// output [N, 100] becomes [1, 100].
std::expected<std::string, VisionError> static_input_patch(std::string_view model_bytes, const Shape4& shape) {
    onnx::ModelProto model;
    if (model_bytes.size() > static_cast<std::size_t>(INT32_MAX) ||
        !model.ParseFromArray(model_bytes.data(), static_cast<int>(model_bytes.size())))
        return std::unexpected(
            VisionError::backend("ONNX decode for static input patch: not a valid ONNX ModelProto message"));
    // Without a graph there is nothing to patch, so the bytes pass through unchanged.
    if (!model.has_graph()) return std::string(model_bytes);
    auto* graph = model.mutable_graph();
    std::map<std::string, std::int64_t> sizes;
    if (graph->input_size() > 0) {
        const auto& type = graph->input(0).type();
        if (type.has_tensor_type() && type.tensor_type().has_shape()) {
            const auto& dims = type.tensor_type().shape();
            for (int i = 0; i < dims.dim_size() && i < 4; ++i) {
                const auto& d = dims.dim(i);
                // If a name occurs twice in the input, the later dimension's size wins.
                if (d.has_dim_param()) sizes[d.dim_param()] = static_cast<std::int64_t>(shape[i]);
            }
        }
    }
    // These optional shapes of intermediate tensors could still carry the symbolic names, so they
    // are dropped.
    graph->clear_value_info();
    auto fix = [&](onnx::ValueInfoProto* v) {
        auto* type = v->mutable_type();
        if (!type->has_tensor_type() || !type->tensor_type().has_shape()) return;
        auto* dims = type->mutable_tensor_type()->mutable_shape();
        for (int i = 0; i < dims->dim_size(); ++i) {
            auto* d = dims->mutable_dim(i);
            if (!d->has_dim_param()) continue;
            auto it = sizes.find(d->dim_param());
            // Setting the value also clears the name, as both share a oneof. Names absent from the
            // first input stay symbolic.
            if (it != sizes.end()) d->set_dim_value(it->second);
        }
    };
    for (int i = 0; i < graph->input_size(); ++i) fix(graph->mutable_input(i));
    for (int i = 0; i < graph->output_size(); ++i) fix(graph->mutable_output(i));
    std::string out;
    if (!model.SerializeToString(&out))
        return std::unexpected(VisionError::backend("ONNX encode for static input patch: the model could not be serialised"));
    return out;
}

}  // namespace vision::backend
