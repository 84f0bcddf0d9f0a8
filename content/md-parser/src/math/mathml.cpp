/*
 * Turns an expression tree into MathML and wraps it in the HTML span of an equation, appending
 * everything to one output string. append_html_to parses the text first and then hands the tree to
 * write, which chooses the output by node type. Lists and calls go to helpers that come back to
 * write for their children, so the recursion follows the nesting of the expression. Chains of
 * binary operators are the exception: write collects them in a Spine and handles them in loops.
 * append_html and to_html are layers over append_html_to, while to_mathml starts from a finished
 * tree and adds no span.
 */
#include <algorithm>
#include <array>

#include "md_parser/math.hpp"
#include "md_parser/render.hpp"
#include "appender.hpp"
#include "math/html_out.hpp"
#include "math/operators.hpp"
#include "text_util.hpp"

namespace md_parser::math {

using Out = detail::Appender;

namespace {

// <tag>text</tag>; the tag is a literal, so its pieces are copied without a call.
template <std::size_t N>
void token(Out& out, const char (&tag)[N], std::string_view text) {
    // Only the text is escaped, since an operator such as "<" would otherwise be read as markup.
    // The tag is written as it stands and must be a plain element name.
    out.push_back('<');
    out.append(tag);
    out.push_back('>');
    detail::escape_into(out, text);
    out.append("</");
    out.append(tag);
    out.push_back('>');
}

// Declared ahead because the helpers below and write call each other.
void write(const MathExpr& e, Out& out);

// The left spine of an operator chain: a few links inline, long chains on the heap.
class Spine {
public:
    // Links are pushed from the root downwards, so index 0 is the outermost operator. The vector
    // is first used by the 17th link. The pointers are borrowed, so the tree must outlive the
    // Spine.
    void push(const Binary* b) {
        if (n_ < kInline) local_[n_] = b;
        else more_.push_back(b);
        ++n_;
    }
    std::size_t size() const { return n_; }
    // Index 15 is the last inline link and index 16 is more_[0]. There is no bounds check, so i
    // must be below size().
    const Binary* operator[](std::size_t i) const { return i < kInline ? local_[i] : more_[i - kInline]; }

private:
    static constexpr std::size_t kInline = 16;
    const Binary* local_[kInline] = {};
    std::vector<const Binary*> more_;
    std::size_t n_ = 0;
};

// The separator is finished markup and is not escaped. It goes between items only, so an empty
// list writes nothing and a single item stands alone.
void join(Out& out, const std::vector<MathExpr>& items, std::string_view sep) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(sep);
        write(items[i], out);
    }
}

// Fences are drawn as operators around the content: browsers no longer draw mfenced.
void fenced(Out& out, std::string_view open, std::string_view close, const std::vector<MathExpr>& items) {
    out.append("<mrow>");
    token(out, "mo", open);
    join(out, items, "<mo>,</mo>");
    token(out, "mo", close);
    out.append("</mrow>");
}

// Writes one table row with one cell per expression. Rows of unequal length are not padded here.
void table_row(Out& out, const std::vector<MathExpr>& cells) {
    out.append("<mtr>");
    for (const auto& c : cells) {
        out.append("<mtd>");
        write(c, out);
        out.append("</mtd>");
    }
    out.append("</mtr>");
}

// Writes the name, then the arguments in parentheses with commas between them. Without arguments
// the parentheses are left out too, so f() is shown as a bare f.
void function_form(Out& out, std::string_view name, const std::vector<MathExpr>& args) {
    out.append("<mrow>");
    token(out, "mi", name);
    if (!args.empty()) {
        out.append("<mo>(</mo>");
        join(out, args, "<mo>,</mo>");
        out.append("<mo>)</mo>");
    }
    out.append("</mrow>");
}

// Names that are shown as typed, without a lookup in the symbol table. The array size has to
// follow the list: a size that is too large would leave empty names at the end.
constexpr std::array<std::string_view, 29> kFunctionNames = {
    "sin",    "cos",    "tan",    "sec",    "csc",  "cot",  "arcsin", "arccos", "arctan", "arcsec",
    "arccsc", "arccot", "sinh",   "cosh",   "tanh", "sech", "csch",   "coth",   "arsinh", "arcosh",
    "artanh", "ln",     "lg",     "exp",    "mean", "median", "mode", "var",    "std"};

// Returns an empty view for other names, so call asks only after it has matched one of these. The
// results are literals and stay valid.
std::string_view big_symbol(std::string_view name) {
    if (name == "sum") return "\u2211";
    if (name == "prod") return "\u220F";
    if (name == "coprod") return "\u2210";
    if (name == "int") return "\u222B";
    if (name == "oint") return "\u222E";
    if (name == "iint") return "\u222C";
    if (name == "iiint") return "\u222D";
    return {};
}

// Picks the form by name and argument count. The order of the tests matters: several branches also
// require a minimum count, and a call that falls short drops through to the plain function form
// near the end.
void call(Out& out, const Call& c) {
    const auto& a = c.args;
    const std::size_t n = a.size();
    const std::string_view name = c.name;
    // Primed names are taken first, so a name such as sin' never reaches the branches below. For
    // f''(x) the stem is f and the count is 2, which gives two prime characters in one
    // superscript, followed by (x).
    if (const auto primes = split_primes(name)) {
        out.append("<mrow><msup>");
        token(out, "mi", symbol_for(primes->first));
        out.append("<mo>");
        for (std::size_t i = 0; i < primes->second; ++i) out.append("\u2032");
        out.append("</mo></msup>");
        if (n > 0) {
            out.append("<mo>(</mo>");
            join(out, a, "<mo>,</mo>");
            out.append("<mo>)</mo>");
        }
        out.append("</mrow>");
        return;
    }
    if (name == "sqrt") {
        out.append("<msqrt>");
        // The square root element lays out its children as a row of its own, so no wrapper or
        // separator is needed.
        join(out, a, "");
        out.append("</msqrt>");
    } else if (name == "root") {
        out.append("<mroot>");
        if (n >= 2) {
            // The index comes first in the call but second in MathML, so the two are swapped:
            // root(3, x) writes x and then 3.
            write(a[1], out);
            write(a[0], out);
        }
        out.append("</mroot>");
    } else if ((name == "sub" || name == "sup") && n >= 2) {
        out.append(name == "sub" ? "<msub>" : "<msup>");
        write(a[0], out);
        write(a[1], out);
        out.append(name == "sub" ? "</msub>" : "</msup>");
    } else if (name == "subsup" && n >= 3) {
        out.append("<msubsup>");
        write(a[0], out);
        write(a[1], out);
        write(a[2], out);
        out.append("</msubsup>");
    } else if (name == "sum" || name == "prod" || name == "coprod") {
        if (n >= 3) {
            // The arguments are body, lower bound, upper bound, while MathML wants symbol, lower,
            // upper. For sum(x, 1, n) the symbol gets 1 below and n above, and x follows outside
            // the element.
            out.append("<mrow><munderover>");
            token(out, "mo", big_symbol(name));
            write(a[1], out);
            write(a[2], out);
            out.append("</munderover>");
            write(a[0], out);
            out.append("</mrow>");
        } else {
            token(out, "mo", big_symbol(name));
        }
    } else if (name == "int" || name == "oint" || name == "iint" || name == "iiint") {
        const std::string_view s = big_symbol(name);
        if (n == 0) {
            token(out, "mo", s);
        } else if (n == 1) {
            out.append("<mrow>");
            token(out, "mo", s);
            write(a[0], out);
            out.append("</mrow>");
        } else if (n == 2) {
            // With two arguments the second becomes a single subscript, as for a region of
            // integration. With three or more, the second and third are the lower and upper
            // bounds. The integrand is written last in both cases.
            out.append("<mrow><msub>");
            token(out, "mo", s);
            write(a[1], out);
            out.append("</msub>");
            write(a[0], out);
            out.append("</mrow>");
        } else {
            out.append("<mrow><msubsup>");
            token(out, "mo", s);
            write(a[1], out);
            write(a[2], out);
            out.append("</msubsup>");
            write(a[0], out);
            out.append("</mrow>");
        }
    } else if (name == "lim") {
        if (n >= 2) {
            // Here the first argument goes under the sign and the second is the body, the reverse
            // of sum and int: lim(x->0, f) puts x and its arrow to 0 below.
            out.append("<mrow><munder><mo>lim</mo>");
            write(a[0], out);
            out.append("</munder>");
            write(a[1], out);
            out.append("</mrow>");
        } else {
            out.append("<mi>lim</mi>");
        }
    } else if (name == "log" && n >= 2) {
        // The base is the first argument, so log(2, x) is log with subscript 2 applied to x. A
        // call with one argument fails the count test and ends in the function form.
        out.append("<mrow><msub><mi>log</mi>");
        write(a[0], out);
        out.append("</msub><mo>(</mo>");
        write(a[1], out);
        out.append("<mo>)</mo></mrow>");
    } else if (name == "abs") {
        fenced(out, "|", "|", a);
    } else if (name == "norm") {
        fenced(out, "\u2016", "\u2016", a);
    } else if (name == "floor") {
        fenced(out, "\u230A", "\u230B", a);
    } else if (name == "ceil") {
        fenced(out, "\u2308", "\u2309", a);
    } else if (name == "fact") {
        out.append("<mrow>");
        if (n >= 1) {
            write(a[0], out);
            out.append("<mo>!</mo>");
        }
        out.append("</mrow>");
    } else if (name == "binom") {
        if (n >= 2) {
            // A line thickness of zero hides the fraction bar, which leaves the two arguments
            // stacked between the parentheses.
            out.append("<mrow><mo>(</mo><mfrac linethickness=\"0\">");
            write(a[0], out);
            write(a[1], out);
            out.append("</mfrac><mo>)</mo></mrow>");
        } else {
            out.append("<mi>binom</mi>");
        }
    } else if ((name == "vec" || name == "hat" || name == "bar") && n >= 1) {
        out.append("<mover>");
        write(a[0], out);
        token(out, "mo", name == "vec" ? "\u2192" : name == "hat" ? "^" : "\u00AF");
        out.append("</mover>");
    } else if (name == "matrix") {
        out.append("<mtable>");
        table_row(out, a);
        out.append("</mtable>");
    } else if (name == "pmatrix" || name == "bmatrix" || name == "vmatrix" || name == "Vmatrix") {
        const std::string_view open = name == "pmatrix" ? "(" : name == "bmatrix" ? "[" : name == "vmatrix" ? "|" : "\u2016";
        const std::string_view close = name == "pmatrix" ? ")" : name == "bmatrix" ? "]" : name == "vmatrix" ? "|" : "\u2016";
        out.append("<mrow>");
        token(out, "mo", open);
        out.append("<mtable>");
        table_row(out, a);
        out.append("</mtable>");
        token(out, "mo", close);
        out.append("</mrow>");
    } else if (name == "sub" || name == "sup" || name == "subsup" || name == "log" || name == "vec" ||
               name == "hat" || name == "bar" ||
               std::find(kFunctionNames.begin(), kFunctionNames.end(), name) != kFunctionNames.end()) {
        // Reached by the listed functions and by names whose branch above wanted more arguments.
        // They keep their spelling, whereas other names go through symbol_for as identifiers do.
        function_form(out, name, a);
    } else {
        function_form(out, symbol_for(name), a);
    }
}

// Braces always give a comma-separated set. Square brackets give either a matrix or a
// comma-separated list, depending on the items.
void list(Out& out, const List& l) {
    if (l.braces) {
        fenced(out, "{", "}", l.items);
        return;
    }
    // A matrix needs every item to be a bracket list itself: [[1,2],[3,4]] gives two rows of two
    // cells, while [[1,2],3] stays a list. The test for emptiness is needed because all_of is true
    // for no items, which would turn [] into a table.
    const bool matrix = !l.items.empty() && std::all_of(l.items.begin(), l.items.end(), [](const MathExpr& row) {
        const auto* r = std::get_if<List>(&row.node);
        return r && !r->braces;
    });
    if (!matrix) {
        fenced(out, "[", "]", l.items);
        return;
    }
    out.append("<mrow><mo>[</mo><mtable>");
    for (const auto& row : l.items) table_row(out, std::get<List>(row.node).items);
    out.append("</mtable><mo>]</mo></mrow>");
}

void write(const MathExpr& e, Out& out) {
    if (const auto* b = std::get_if<Binary>(&e.node)) {
        // A left-associative chain is a deep left spine: walk it without recursion.
        Spine spine;
        // Follows the left children down to the first node that is not a Binary. Both children of
        // each Binary must be set, as they are dereferenced without a check.
        const MathExpr* cur = &e;
        while ((b = std::get_if<Binary>(&cur->node))) {
            spine.push(b);
            cur = b->lhs.get();
        }
        // Opening tags go out from the outermost operator inwards, before the leftmost operand.
        // For a-b-c that is two rows opened and then a.
        for (std::size_t k = 0; k < spine.size(); ++k) {
            const Binary* s = spine[k];
            if (s->op == "/") out.append("<mfrac>");
            else if (s->op == "^" || s->op == "**") out.append("<msup>");
            else if (s->op == "_") out.append("<msub>");
            else out.append("<mrow>");
        }
        write(*cur, out);
        // Runs back from the innermost operator, writing each right operand and closing its
        // element, so the tags nest correctly: a-b-c continues with - b, close, - c, close. The
        // tests must match those of the opening loop, or the tags would not pair up.
        for (std::size_t k = spine.size(); k-- > 0;) {
            const Binary* s = spine[k];
            if (s->op == "/") {
                write(*s->rhs, out);
                out.append("</mfrac>");
            } else if (s->op == "^" || s->op == "**") {
                write(*s->rhs, out);
                out.append("</msup>");
            } else if (s->op == "_") {
                write(*s->rhs, out);
                out.append("</msub>");
            } else {
                token(out, "mo", operator_display(s->op, false));
                write(*s->rhs, out);
                out.append("</mrow>");
            }
        }
        return;
    }
    // Binary has been dealt with above. A node type without a branch here compiles and writes
    // nothing, so a new type needs its own branch.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Equation>) {
                // The parser wraps its result in an Equation even when there is no "=", so a
                // single side is written without a row around it.
                if (v.sides.size() == 1) {
                    write(v.sides[0], out);
                } else {
                    out.append("<mrow>");
                    join(out, v.sides, "<mo>=</mo>");
                    out.append("</mrow>");
                }
            } else if constexpr (std::is_same_v<T, Unary>) {
                if (v.prefix) {
                    out.append("<mrow>");
                    token(out, "mo", v.op == "not" ? std::string_view("\u00AC") : std::string_view(v.op));
                    write(*v.operand, out);
                    out.append("</mrow>");
                } else if (v.op == "'") {
                    // A prime after an operand, as in (f)', is drawn as a superscript and not on
                    // the line like the other postfix operators.
                    out.append("<msup>");
                    write(*v.operand, out);
                    out.append("<mo>\u2032</mo></msup>");
                } else {
                    out.append("<mrow>");
                    write(*v.operand, out);
                    token(out, "mo", v.op);
                    out.append("</mrow>");
                }
            } else if constexpr (std::is_same_v<T, Group>) {
                write(*v.inner, out);
            } else if constexpr (std::is_same_v<T, List>) {
                list(out, v);
            } else if constexpr (std::is_same_v<T, Call>) {
                call(out, v);
            } else if constexpr (std::is_same_v<T, Number>) {
                token(out, "mn", v.text);
            } else if constexpr (std::is_same_v<T, Ident>) {
                token(out, "mi", symbol_for(v.name));
            }
        },
        e.node);
}

}  // namespace

// Splits trailing quotes from a name and counts them: f'' gives f and 2. The returned stem is a
// view into the argument, which must stay alive while it is used.
std::optional<std::pair<std::string_view, std::size_t>> split_primes(std::string_view name) {
    std::size_t k = 0;
    while (k < name.size() && name[name.size() - 1 - k] == '\'') ++k;
    if (k == 0) return std::nullopt;
    const std::string_view stem = name.substr(0, name.size() - k);
    // A name made of quotes alone has no stem. The checks below also refuse a stem with a quote
    // inside, such as a'b' with its stem a'b.
    if (stem.empty()) return std::nullopt;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(stem[0])) return std::nullopt;
    for (char c : stem)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return std::nullopt;
    return std::make_pair(stem, k);
}

std::string to_mathml(const MathExpr& expr) {
    std::string s;
    {
        // The block destroys the writer before s is returned, so nothing it does to the string on
        // destruction can come too late.
        Out out(s);
        write(expr, out);
    }
    return s;
}

// Returns false and sets error when the text does not parse. On success error is left as it was.
bool append_html_to(Out& out, std::string_view text, bool display, std::string& error) {
    const std::string_view t = detail::trim(text);
    // Parsing comes before the first append, so a failed expression leaves no half-written span in
    // the output.
    auto tree = parse(t);
    if (!tree) {
        error = std::move(tree.error());
        return false;
    }
    // The attributes as write_attributes writes them, without building the pairs.
    out.append("<span class=\"math-equation\" data-expression=\"");
    // The trimmed source is kept in the attribute, escaped because it stands inside quotes.
    detail::escape_into(out, t);
    out.append("\" data-editable=\"true\" contenteditable=\"false\"");
    if (display) out.append(" style=\"display: block;\"");
    if (display) out.append("><math display=\"block\">");
    else out.append("><math>");
    write(*tree, out);
    out.append("</math><span class=\"math-edit-icon\" style=\"display: none;\">\u270F\uFE0F</span></span>");
    return true;
}

bool append_html(std::string& s, std::string_view text, bool display, std::string& error) {
    Out out(s);
    return append_html_to(out, text, display, error);
}

std::expected<std::string, std::string> to_html(std::string_view text, bool display) {
    std::string out, error;
    if (!append_html(out, text, display, error)) return std::unexpected(std::move(error));
    return out;
}

// Judges by the name alone, ignoring ASCII case: "a.b.PNG" yields png and is accepted. Without a
// dot the whole name is tested, so "png" passes, while a name ending in a dot yields an empty
// extension and fails.
bool is_image_file_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::string_view kExt[] = {"jpg", "jpeg", "png", "gif",  "webp", "bmp",
                                                "svg", "heic", "heif", "tif", "tiff"};
    return std::find(std::begin(kExt), std::end(kExt), ext) != std::end(kExt);
}

}  // namespace md_parser::math
