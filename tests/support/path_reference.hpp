// Plain reference versions of the append grammar and of normalization for
// the path tests and the fuzz target. The grammar goes through its steps
// one by one, erasing one piece of the text at a time, with no shortcut;
// normalization is worked out on the elements, not on the text. The
// library must give the same texts on every input.
#ifndef KETRA_FS_PATH_REFERENCE_HPP
#define KETRA_FS_PATH_REFERENCE_HPP

#include <string>
#include <utility>
#include <vector>

namespace test_support {

// A text whose erase moves only the bytes between this erase and the one
// before, not the whole rest of the text: the bytes in front of a gap are
// held in order in m_front, those behind it in reverse order in m_back, and
// the gap moves to each erase. The references erase close to where they
// erased last, so on it they take linear time, and the long inputs of the
// tests stay quick; on a std::string they do the same steps in quadratic
// time. Offers the members of std::string that the references use.
class gap_text {
public:
    using size_type = std::string::size_type;

    explicit gap_text(const std::string& s) : m_back(s.rbegin(), s.rend()) {}

    size_type size() const { return m_front.size() + m_back.size(); }

    char operator[](size_type i) const {
        return i < m_front.size() ? m_front[i] : m_back[m_back.size() - 1 - (i - m_front.size())];
    }

    void erase(size_type pos, size_type count) {
        move_gap(pos);
        m_back.resize(m_back.size() - (count < m_back.size() ? count : m_back.size()));
    }

    std::string str() const { return m_front + std::string(m_back.rbegin(), m_back.rend()); }

private:
    void move_gap(size_type pos) {
        for (; m_front.size() > pos; m_front.pop_back())
            m_back.push_back(m_front.back());
        for (; m_front.size() < pos; m_back.pop_back())
            m_front.push_back(m_back.back());
    }

    std::string m_front, m_back;
};

inline std::string as_string(const std::string& text) {
    return text;
}
inline std::string as_string(const gap_text& text) {
    return text.str();
}

// Whether text[pos, pos + 3) is "/..".
template <class Text> bool slash_dot_dot_at(const Text& text, std::string::size_type pos) {
    return pos + 3 <= text.size() && text[pos] == '/' && text[pos + 1] == '.' &&
           text[pos + 2] == '.';
}

// The last step of m_path_append: while the text is "/.." or begins with
// "/../", remove the characters at positions 1 to 3.
template <class Text> void reference_drop_parents_of_root(Text& text) {
    while (slash_dot_dot_at(text, 0) && (text.size() == 3 || text[3] == '/'))
        text.erase(1, 3);
}

// The text that appending src to a path holding text leaves, under a checker
// that accepts every name (m_path_append, all its steps).
template <class Text = gap_text>
std::string reference_append(std::string text, const std::string& src) {
    const std::string::size_type n = src.size();
    const auto ends_element = [&](std::string::size_type i) { return i == n || src[i] == '/'; };
    // 1.
    if (n == 0)
        return text;
    // 2.
    std::string::size_type cur = 0;
    if (src[0] == '/') {
        ++cur;
        if (text.empty())
            text = "/";
    }
    // 3.
    while (cur < n) {
        // 3.1
        if (text == ".")
            text.clear();
        if (src[cur] == '.' && ends_element(cur + 1)) {
            // 3.2
            if (text.empty())
                text = ".";
            cur += 1;
        } else {
            // 3.3
            if (!text.empty() && text.back() != '/')
                text += '/';
            if (src[cur] == '.' && cur + 1 < n && src[cur + 1] == '.' && ends_element(cur + 2)) {
                text += "..";
                cur += 2;
            } else {
                std::string::size_type end = cur + 1;
                while (end < n && src[end] != '/')
                    ++end;
                text.append(src, cur, end - cur);
                cur = end;
            }
        }
        // 3.4
        if (cur < n)
            ++cur;
    }
    // 4.
    Text result(text);
    reference_drop_parents_of_root(result);
    return as_string(result);
}

// The text that normalize() leaves on any text, worked out on the text's
// elements with a stack rather than by searching and erasing in the text:
// each element is pushed, and a ".." pops the element on top instead, unless
// that is itself ".." (or there is none: then a relative path keeps the "..",
// and an absolute one drops it, as nothing lies above the root). An empty
// element (between two separators) is an element like any other. A trailing
// separator ends no element. The kept elements are joined with '/' behind
// the root; empty elements at the front of a relative result are left out,
// since their '/' would make it absolute. Nothing left is ".", or "/".
inline std::string reference_normalize(const std::string& text) {
    if (text.empty())
        return text;
    std::string body = text;
    if (body.size() > 1 && body.back() == '/')
        body.pop_back();
    const bool absolute = body[0] == '/';
    if (absolute)
        body.erase(0, 1);
    std::vector<std::string> elements;
    if (!body.empty()) {
        for (std::string::size_type from = 0;;) {
            const std::string::size_type stop = body.find('/', from);
            elements.push_back(body.substr(from, stop == std::string::npos ? stop : stop - from));
            if (stop == std::string::npos)
                break;
            from = stop + 1;
        }
    }
    std::vector<std::string> kept;
    for (std::string& e : elements) {
        if (e == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
                continue;
            }
            if (absolute)
                continue;
        }
        kept.push_back(std::move(e));
    }
    std::size_t first = 0;
    while (!absolute && first < kept.size() && kept[first].empty())
        ++first;
    std::string out = absolute ? "/" : "";
    for (std::size_t i = first; i < kept.size(); ++i) {
        if (i > first)
            out += '/';
        out += kept[i];
    }
    return out.empty() ? "." : out;
}

} // namespace test_support

#endif // KETRA_FS_PATH_REFERENCE_HPP
