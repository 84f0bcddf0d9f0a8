/*
 * Plain value types that hold a graph, a sequence, a tree or a set of tables with relations.
 * Graphs and sequences are lists of statements, where a statement is a variant and some
 * alternatives hold further statements, so the data forms a tree. Equality compares member by
 * member down through that tree. The order of declarations matters, because a variant or optional
 * needs complete types while a vector member can name a type that is still incomplete.
 */
#pragma once
// The parsed value of a diagram source: one of four kinds. A Diagram owns all its text;
// every list keeps source order and no names are resolved or deduplicated.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace libdiag {

enum class Direction : std::uint8_t { Down = 0, Right = 1, Left = 2, Up = 3 };
enum class NodeShape : std::uint8_t { Box = 0, Diamond = 1, Circle = 2, Dot = 3, Cylinder = 4, Cloud = 5, Person = 6 };
enum class EdgeArrow : std::uint8_t { Forward = 0, Backward = 1, Undirected = 2, Both = 3 };

struct GraphStatement;

struct NodeStatement {
    std::string name;
    // No label and an empty label are different values and compare unequal.
    std::optional<std::string> label;
    NodeShape shape = NodeShape::Box;
    bool operator==(const NodeStatement&) const = default;
};

// Ends are plain names, so an edge can mention a node that has no NodeStatement.
struct EdgeStatement {
    std::string from;
    std::string to;
    std::optional<std::string> label;
    EdgeArrow arrow = EdgeArrow::Forward;
    bool operator==(const EdgeStatement&) const = default;
};

struct GroupStatement {
    std::string name;
    std::vector<GraphStatement> statements;
    std::optional<std::string> label;
    // Declared without a default because GraphStatement is still incomplete here, and comparing
    // the vector needs the full type. The definition has to come after GraphStatement.
    bool operator==(const GroupStatement&) const;
};

// Variant order: Node, Edge, Group.
struct GraphStatement {
    std::variant<NodeStatement, EdgeStatement, GroupStatement> v;
    bool operator==(const GraphStatement&) const = default;
};

enum class BlockKind : std::uint8_t { Loop = 0, Alt = 1, Group = 2 };

struct SeqStatement;

struct Message {
    std::string from;
    std::string to;
    std::string label;
    bool dashed = false;
    bool operator==(const Message&) const = default;
};

struct Note {
    std::vector<std::string> actors;
    std::string text;
    bool operator==(const Note&) const = default;
};

// Stands before SeqBlock because the optional there needs this type complete.
struct ElseBranch {
    std::string label;
    std::vector<SeqStatement> statements;
    bool operator==(const ElseBranch&) const;
};

struct SeqBlock {
    std::string label;
    std::vector<SeqStatement> statements;
    // The type does not tie this to kind, so code that walks blocks cannot infer one from the
    // other.
    std::optional<ElseBranch> else_branch;
    BlockKind kind = BlockKind::Loop;
    bool operator==(const SeqBlock&) const;
};

// Variant order: Message, Note, Block.
struct SeqStatement {
    std::variant<Message, Note, SeqBlock> v;
    bool operator==(const SeqStatement&) const = default;
};

struct TreeNode {
    std::string name;
    // Children are held by value, so copying a node copies its whole subtree.
    std::vector<TreeNode> children;
    std::optional<std::string> label;
    bool operator==(const TreeNode&) const = default;
};

enum class Constraint : std::uint8_t { PK = 0, FK = 1, UK = 2, NN = 3 };
enum class RelationKind : std::uint8_t { OneToOne = 0, OneToMany = 1, ManyToMany = 2 };

struct Field {
    std::string name;
    std::string type;
    std::vector<Constraint> constraints;
    bool operator==(const Field&) const = default;
};

struct Table {
    std::string name;
    std::vector<Field> fields;
    bool operator==(const Table&) const = default;
};

// Refers to tables and fields by name, so a relation can be held even if no such table is in the
// list.
struct Relation {
    std::string from_table;
    std::string from_field;
    std::string to_table;
    std::string to_field;
    RelationKind kind = RelationKind::OneToOne;
    bool operator==(const Relation&) const = default;
};

struct Graph {
    std::vector<GraphStatement> statements;
    Direction direction = Direction::Down;
    bool operator==(const Graph&) const = default;
};

struct Seq {
    std::vector<SeqStatement> statements;
    // An absent list differs from a present but empty one, and equality tells them apart.
    std::optional<std::vector<std::string>> actors;
    bool operator==(const Seq&) const = default;
};

struct Tree {
    std::vector<TreeNode> roots;
    bool operator==(const Tree&) const = default;
};

struct Erd {
    std::vector<Table> tables;
    std::vector<Relation> relations;
    bool operator==(const Erd&) const = default;
};

// Kind order: Graph, Seq, Tree, Erd.
struct Diagram {
    // A default-made Diagram holds the first alternative, an empty Graph pointing Down.
    std::variant<Graph, Seq, Tree, Erd> v;
    bool operator==(const Diagram&) const = default;
};

// Groups, sequence blocks and tree levels nest at most this deep.
inline constexpr std::size_t kMaxNesting = 256;

}  // namespace libdiag
