/*
 * Parses the texts of an index's meta and input files and refuses those that break their rules,
 * without touching the file system. Both parsers go through parse_document, which turns a syntax
 * error into a failure with path and line, and then check the resulting values themselves. Their
 * outputs may be written before a failure is found, so they count only when none is returned.
 */
#include "index/index_reader.h"

#include <variant>

#include "index/json_reader.h"

namespace blendindex {
namespace {

// Null means the key is missing, which the callers report differently from a value of the wrong
// type.
const json_value* member(const json_object& object, const std::string& key) {
    for (const auto& [name, value] : object) {
        if (name == key) return &value;
    }
    return nullptr;
}

failure fault(const std::string& path, const std::string& what) {
    return failure{failure_kind::bad_index, std::string_view(), path + ": " + what};
}

std::optional<failure> parse_document(const std::string& path, std::string_view text,
                                      json_value& document) {
    auto parsed = parse_json(text);
    if (const json_error* error = std::get_if<json_error>(&parsed)) {
        return fault(path, "line " + std::to_string(error->line) + ": " + error->message);
    }
    // The tree is moved into the caller's object because the pointers later taken from it must
    // stay valid after this call.
    document = std::move(std::get<json_value>(parsed));
    return std::nullopt;
}

}  // namespace

std::optional<failure> parse_meta_text(const std::string& path, std::string_view text,
                                       std::uint64_t& total_count) {
    json_value document;
    if (std::optional<failure> failed = parse_document(path, text, document)) return failed;
    const json_object* object = document.as_object();
    if (object == nullptr) return fault(path, "expected an object, found " + document.text);

    const json_value* dtype = member(*object, "dtype");
    if (dtype == nullptr) return fault(path, "has no \"dtype\"");
    // The null test comes first, so a dtype that is not a string is refused without being
    // dereferenced.
    if (dtype->as_string() == nullptr || *dtype->as_string() != "uint64") {
        return fault(path, "expected dtype \"uint64\", found " + dtype->text);
    }
    const json_value* total = member(*object, "total_count");
    if (total == nullptr) return fault(path, "has no \"total_count\"");
    if (total->as_uint() == nullptr) {
        return fault(path, "expected an unsigned total_count, found " + total->text);
    }
    // Stored before the shape is checked, because the shape is compared with it.
    total_count = *total->as_uint();

    const std::string expected_shape = "[" + std::to_string(total_count) + ",2]";
    const json_value* shape = member(*object, "shape");
    if (shape == nullptr) return fault(path, "has no \"shape\"");
    const json_array* dims = shape->as_array();
    // The order of the tests matters: the length is known before an element is indexed, and each
    // number is known to be one before it is read. For a total_count of 5 only [5,2] passes; [5]
    // and [2,5] do not.
    const bool shape_matches = dims != nullptr && dims->size() == 2 && (*dims)[0].as_uint() &&
                               *(*dims)[0].as_uint() == total_count && (*dims)[1].as_uint() &&
                               *(*dims)[1].as_uint() == 2;
    if (!shape_matches) {
        // An array is put together from its elements in the same spacing as expected_shape, so [5,
        // 3] is reported as [5,3] and the two can be compared by eye.
        std::string found = "[";
        if (dims == nullptr) {
            found = shape->text;
        } else {
            for (std::size_t i = 0; i < dims->size(); ++i) {
                found += (i ? "," : "") + (*dims)[i].text;
            }
            found += "]";
        }
        return fault(path, "expected shape " + expected_shape + ", found " + found);
    }
    return std::nullopt;
}

std::optional<failure> parse_input_text(const std::string& path, std::string_view text,
                                        std::vector<std::uint64_t>& sizes) {
    json_value document;
    if (std::optional<failure> failed = parse_document(path, text, document)) return failed;
    const json_array* items = document.as_array();
    if (items == nullptr) return fault(path, "expected an array of sizes, found " + document.text);
    // An empty array is accepted and gives no sizes; whether the sum fits total_count is for the
    // caller to check.
    sizes.clear();
    for (std::size_t d = 0; d < items->size(); ++d) {
        const std::uint64_t* size = (*items)[d].as_uint();
        if (size == nullptr) {
            return fault(path, "size of dataset " + std::to_string(d) +
                                   ": expected an unsigned integer, found " + (*items)[d].text);
        }
        sizes.push_back(*size);
    }
    return std::nullopt;
}

}  // namespace blendindex
