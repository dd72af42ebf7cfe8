// JSON text to a value, refusing objects that repeat a key. nlohmann keeps the
// last of two equal keys without a word; for a configuration document that hides
// a mistake, so the DOM is built here through the SAX interface instead.

#include "context/window_settings.h"

#include <vector>

namespace qm::context {
namespace {

using nlohmann::json;

class RejectingDuplicatesBuilder : public nlohmann::json_sax<json> {
public:
    json& result() { return m_root; }
    const std::string& error() const { return m_error; }

    bool null() override { return add(json(nullptr)); }
    bool boolean(bool value) override { return add(json(value)); }
    bool number_integer(number_integer_t value) override { return add(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return add(json(value)); }
    bool string(string_t& value) override { return add(json(std::move(value))); }
    bool binary(binary_t& value) override { return add(json::binary(std::move(value))); }

    bool start_object(std::size_t) override
    {
        json* object = place(json::object());
        m_stack.push_back({object, {}, 0});
        return true;
    }

    bool key(string_t& key) override
    {
        Frame& frame = m_stack.back();
        if (frame.value->contains(key)) {
            m_error = "duplicate key \"" + key + "\"";
            const std::string where = path();
            if (!where.empty())
                m_error += " at " + where;
            return false;
        }
        frame.key = key;
        return true;
    }

    bool end_object() override
    {
        m_stack.pop_back();
        return true;
    }

    bool start_array(std::size_t) override
    {
        json* array = place(json::array());
        m_stack.push_back({array, {}, 0});
        return true;
    }

    bool end_array() override
    {
        m_stack.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override
    {
        m_error = ex.what();
        return false;
    }

private:
    struct Frame {
        json* value;
        std::string key;  // the key whose value comes next, in an object
        size_t index;     // the next element's index, in an array
    };

    bool add(json value)
    {
        place(std::move(value));
        return true;
    }

    // Puts a value where the parser is and returns where it now lives.
    json* place(json value)
    {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Frame& frame = m_stack.back();
        if (frame.value->is_object()) {
            auto [slot, inserted] = frame.value->get_ref<json::object_t&>().emplace(frame.key, std::move(value));
            return &slot->second;
        }
        auto& array = frame.value->get_ref<json::array_t&>();
        array.push_back(std::move(value));
        ++frame.index;
        return &array.back();
    }

    // Where the current key sits, as "app.windows[0]".
    std::string path() const
    {
        std::string text;
        for (size_t i = 0; i + 1 < m_stack.size(); ++i) {
            const Frame& frame = m_stack[i];
            if (frame.value->is_object()) {
                if (!text.empty())
                    text += '.';
                text += frame.key;
            } else {
                text += "[" + std::to_string(frame.index - 1) + "]";
            }
        }
        return text;
    }

    json m_root;
    std::vector<Frame> m_stack;
    std::string m_error;
};

} // namespace

Result<nlohmann::json> parse_json_rejecting_duplicates(std::string_view text)
{
    RejectingDuplicatesBuilder builder;
    bool parsed = false;
    try {
        parsed = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    } catch (const json::exception& ex) {
        return Error(ex.what());
    }
    if (!parsed)
        return Error(builder.error().empty() ? std::string("not valid JSON") : builder.error());
    return std::move(builder.result());
}

} // namespace qm::context
