/*
 * Builds small ONNX graphs as protobuf messages and returns them as serialized bytes, ready to be
 * loaded by a runtime. Most models go through tiny_model, which reduces the input to one number,
 * cancels it by multiplying with zero and adds a constant for each float output. The
 * model-specific functions only choose output names, shapes and a few non-zero values, then hand
 * these to it. The model with the oversized output wires its own graph instead, because its result
 * must depend on the input's shape. The functions keep no state between calls.
 */
#pragma once
// Tiny ONNX models made at test time: every output is 0 x ReduceMean(x) + a constant, so a run
// really goes through the graph while the outputs are known exactly.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

namespace vision_test {

using Dim = std::variant<std::int64_t, std::string>;

// declared and shape are separate because the graph may promise a symbolic size such as "batch"
// while the constant needs a real one such as 1. Nothing here checks that they agree. For int64
// outputs, values is ignored.
struct OutSpec {
    std::string name;
    std::vector<Dim> declared;        // the shape written in the graph's output
    std::vector<std::int64_t> shape;  // the constant's shape
    std::vector<float> values;        // its values (zeros when empty)
    bool int64 = false;               // an int64 output instead (a constant through Identity)
};

// A number becomes a fixed size, while a string becomes a named dimension whose size is left open
// until the model runs.
inline void set_dims(onnx::TensorShapeProto* shape, const std::vector<Dim>& dims) {
    for (const auto& d : dims) {
        auto* x = shape->add_dim();
        if (std::holds_alternative<std::int64_t>(d))
            x->set_dim_value(std::get<std::int64_t>(d));
        else
            x->set_dim_param(std::get<std::string>(d));
    }
}

// op replaces only the type of the first node; its input, its output and the keepdims attribute
// stay as they are. Outputs appear in the graph in the order of outs.
inline std::string tiny_model(const std::vector<Dim>& input, const std::vector<OutSpec>& outs,
                              const std::string& op = "ReduceMean") {
    onnx::ModelProto m;
    m.set_ir_version(8);
    m.set_producer_name("pixora-tests");
    auto* opset = m.add_opset_import();
    opset->set_domain("");
    opset->set_version(13);
    auto* g = m.mutable_graph();
    g->set_name("tiny");
    auto* in = g->add_input();
    in->set_name("x");
    in->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    set_dims(in->mutable_type()->mutable_tensor_type()->mutable_shape(), input);

    // No dims are added, so this is a scalar and multiplying by it leaves the shape of m
    // unchanged.
    auto* zero = g->add_initializer();
    zero->set_name("zero");
    zero->set_data_type(onnx::TensorProto::FLOAT);
    zero->add_float_data(0.0f);

    auto* mean = g->add_node();
    mean->set_op_type(op);
    mean->add_input("x");
    mean->add_output("m");
    // With no axes given, ReduceMean covers all of them, and keepdims 0 makes the result a scalar.
    // Otherwise m would have the shape [1, 1, 1, 1], and adding it to an [800, 1] constant would
    // broadcast to rank 4.
    auto* keep = mean->add_attribute();
    keep->set_name("keepdims");
    keep->set_type(onnx::AttributeProto::INT);
    keep->set_i(0);
    auto* vi = g->add_value_info();
    vi->set_name("m");
    vi->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);

    // The product is zero only for a finite mean: a NaN or infinity in the input would reach the
    // float outputs as NaN.
    auto* mul = g->add_node();
    mul->set_op_type("Mul");
    mul->add_input("m");
    mul->add_input("zero");
    mul->add_output("z");

    for (std::size_t k = 0; k < outs.size(); ++k) {
        const auto& o = outs[k];
        const std::string c = "c" + std::to_string(k);
        auto* t = g->add_initializer();
        t->set_name(c);
        // Starting from 1 makes an empty shape a scalar with one element.
        std::int64_t n = 1;
        for (auto d : o.shape) {
            t->add_dims(d);
            n *= d;
        }
        if (o.int64) {
            t->set_data_type(onnx::TensorProto::INT64);
            // The elements count up from 0, so an int64 output of three elements holds 0, 1, 2.
            for (std::int64_t i = 0; i < n; ++i) t->add_int64_data(i);
            auto* id = g->add_node();
            id->set_op_type("Identity");
            id->add_input(c);
            id->add_output(o.name);
        } else {
            t->set_data_type(onnx::TensorProto::FLOAT);
            std::vector<float> v = o.values;
            // Pads short value lists with zeros and cuts longer ones, so the data matches the
            // element count the dims declare.
            v.resize(static_cast<std::size_t>(n), 0.0f);
            // ONNX defines raw_data as little-endian, which this plain memory copy yields on a
            // little-endian host.
            t->set_raw_data(std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
            auto* add = g->add_node();
            add->set_op_type("Add");
            add->add_input("z");
            add->add_input(c);
            add->add_output(o.name);
        }
        auto* out = g->add_output();
        out->set_name(o.name);
        out->mutable_type()->mutable_tensor_type()->set_elem_type(o.int64 ? onnx::TensorProto::INT64
                                                                           : onnx::TensorProto::FLOAT);
        set_dims(out->mutable_type()->mutable_tensor_type()->mutable_shape(), o.declared);
    }
    std::string bytes;
    m.SerializeToString(&bytes);
    return bytes;
}

// The usual symbolic image input.
inline std::vector<Dim> image_input() { return {std::string("batch"), std::int64_t{3}, std::string("height"), std::string("width")}; }

// SCRFD's nine outputs: scores, boxes and landmarks per stride 8, 16, 32 (2 anchors at 640).
inline std::string scrfd_model() {
    // Two anchors for each grid cell of a 640 x 640 input: 80 x 80 x 2, 40 x 40 x 2 and 20 x 20 x
    // 2.
    const std::int64_t counts[] = {12800, 3200, 800};
    std::vector<OutSpec> outs;
    const char* kinds[] = {"score", "bbox", "kps"};
    const std::int64_t widths[] = {1, 4, 10};
    // Kind is the outer loop, so an output's index is kind x 3 + s. The stride 32 outputs
    // therefore land at 2 (score), 5 (bbox) and 8 (kps), the indices used below.
    for (int kind = 0; kind < 3; ++kind)
        for (int s = 0; s < 3; ++s) {
            OutSpec o;
            o.name = std::string(kinds[kind]) + "_" + std::to_string(8 << s);
            o.declared = {counts[s], widths[kind]};
            o.shape = {counts[s], widths[kind]};
            outs.push_back(o);
        }
    // One face at stride 32, cell (2, 1), anchor 1: centre (64, 32).
    const std::size_t i = (1 * 20 + 2) * 2 + 1;
    // i works out to 45, so the face takes score 45, box values 180 to 183 and landmark values 450
    // to 459; the rest stay zero.
    outs[2].values.assign(800, 0.0f);
    outs[2].values[i] = 0.95f;
    outs[5].values.assign(800 * 4, 0.0f);
    for (int j = 0; j < 4; ++j) outs[5].values[i * 4 + j] = 1.0f;
    outs[8].values.assign(800 * 10, 0.0f);
    for (int j = 0; j < 10; ++j) outs[8].values[i * 10 + j] = 0.5f;
    return tiny_model(image_input(), outs);
}

inline std::string yolox_model() {
    // 8400 rows are the 80 x 80, 40 x 40 and 20 x 20 grids together, and 85 columns are 4 box
    // values, the objectness and 80 class scores.
    OutSpec o{"output", {std::string("batch"), 8400, 85}, {1, 8400, 85}, {}};
    o.values.assign(8400 * 85, 0.0f);
    // The returned pointer reaches into o.values, so the vector must not be resized once rows are
    // being written.
    auto row = [&](std::size_t r) { return o.values.data() + r * 85; };
    // Column 4 is the objectness. At 1 it leaves the class score unchanged when the two are
    // multiplied, so this row scores 0.9.
    row(10)[4] = 1.0f;
    row(10)[5 + 47] = 0.9f;  // apple
    row(500)[4] = 1.0f;
    row(500)[5 + 55] = 0.8f;  // cake
    row(900)[4] = 1.0f;
    row(900)[5 + 16] = 0.7f;  // dog
    return tiny_model(image_input(), {o});
}

// dims is free, so a test can also ask for an embedding of the wrong length. The components are
// equal: with 512 of them and a positive value, scaling to unit length makes each about 0.044.
inline std::string embed_model(std::int64_t dims, float value) {
    OutSpec o{"embedding", {std::string("batch"), dims}, {1, dims}, std::vector<float>(static_cast<std::size_t>(dims), value)};
    return tiny_model(image_input(), {o});
}

// A model whose output is far larger than any machine's memory: ConstantOfShape of
// [2^46, 1, 1, 1] (256 TiB of floats, past the address space), reached through the input's shape
// times zero so that it is built when the model runs, whatever the input size.
inline std::string unallocatable_model() {
    onnx::ModelProto m;
    m.set_ir_version(8);
    auto* opset = m.add_opset_import();
    opset->set_domain("");
    opset->set_version(13);
    auto* g = m.mutable_graph();
    g->set_name("huge");
    auto* in = g->add_input();
    in->set_name("x");
    in->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    set_dims(in->mutable_type()->mutable_tensor_type()->mutable_shape(), image_input());
    auto constant = [&](const char* name, std::initializer_list<std::int64_t> values) {
        auto* t = g->add_initializer();
        t->set_name(name);
        t->set_data_type(onnx::TensorProto::INT64);
        t->add_dims(static_cast<std::int64_t>(values.size()));
        for (auto v : values) t->add_int64_data(v);
    };
    // Four zeros, one for each dimension of the rank 4 input, so the multiplication below works
    // element by element.
    constant("zero", {0, 0, 0, 0});
    // The element count and the size of 2^48 bytes both fit in 64 bits, so it is the allocation
    // that fails and not the size arithmetic.
    constant("big", {std::int64_t{1} << 46, 1, 1, 1});
    auto node = [&](const char* op, std::initializer_list<const char*> inputs, const char* output) {
        auto* n = g->add_node();
        n->set_op_type(op);
        for (auto i : inputs) n->add_input(i);
        n->add_output(output);
    };
    // An input of [1, 3, 640, 640] becomes [0, 0, 0, 0] after Mul and [2^46, 1, 1, 1] after Add.
    node("Shape", {"x"}, "s");
    node("Mul", {"s", "zero"}, "s0");
    node("Add", {"s0", "big"}, "dims");
    // Without a value attribute ConstantOfShape fills with float zeros, which matches the element
    // type declared for y.
    node("ConstantOfShape", {"dims"}, "y");
    auto* out = g->add_output();
    out->set_name("y");
    out->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    std::string bytes;
    m.SerializeToString(&bytes);
    return bytes;
}

}  // namespace vision_test
