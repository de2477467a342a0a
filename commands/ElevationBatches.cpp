#include "commands/ElevationBatches.h"

#include <exception>

#include "commands/Conventions.h"

namespace CorviskCommands {
namespace {

using Tree = boost::property_tree::wptree;

const Tree::path_type PayloadKey(L"payload", L'.');
const Tree::path_type ItemsKey(L"items", L'.');

class Splitter {
public:
    Splitter(const Tree& command, const CommandEncoder& encode, std::size_t limit)
        : command(command), encode(encode), limit(limit)
    {
        for (const auto& child : command.get_child(PayloadKey).get_child(ItemsKey)) {
            items.push_back(child.second);
        }
    }

    // Halves a run that does not fit until each part does: few runs, and
    // each one checked by its real encoding rather than by an estimate.
    bool Split(std::size_t first, std::size_t last, std::vector<std::wstring>& encoded) const
    {
        std::wstring text;
        if (!Encode(first, last, text)) {
            return false;
        }
        if (text.size() <= limit) {
            encoded.push_back(std::move(text));
            return true;
        }
        if (last - first == 1) {
            return false;
        }
        // Five items split into 0-2 and 2-5, the end not included. The left half goes first, which
        // keeps the items in order.
        const std::size_t middle = first + (last - first) / 2;
        return Split(first, middle, encoded) && Split(middle, last, encoded);
    }

    std::size_t Count() const { return items.size(); }

private:
    bool Encode(std::size_t first, std::size_t last, std::wstring& text) const
    {
        Tree batch = command;
        Tree run;
        for (std::size_t at = first; at < last; ++at) {
            run.push_back(Tree::value_type(std::wstring(), items[at]));
        }
        batch.get_child(PayloadKey).get_child(ItemsKey).swap(run);
        try {
            text = encode(WriteJson(batch, false));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    // Both references are borrowed; the splitter lives only inside EncodeItemBatches, whose
    // arguments outlast it.
    const Tree& command;
    const CommandEncoder& encode;
    std::size_t limit;
    std::vector<Tree> items;
};

} // namespace

std::vector<std::wstring> EncodeItemBatches(const Tree& command, const CommandEncoder& encode, std::size_t limit)
{
    const Splitter splitter(command, encode, limit);
    std::vector<std::wstring> encoded;
    // The count is checked first: an empty range over the limit would be halved without end.
    if (splitter.Count() == 0 || !splitter.Split(0, splitter.Count(), encoded)) {
        return {};
    }
    return encoded;
}

} // namespace CorviskCommands
