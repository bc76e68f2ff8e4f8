// Plain reference versions of the append grammar and of normalization for
// the path tests and the fuzz target. Each goes through the algorithm's
// steps one by one, erasing one piece of the text at a time, with no
// shortcut. The library must give the same texts on every input.
#ifndef KETRA_FS_PATH_REFERENCE_HPP
#define KETRA_FS_PATH_REFERENCE_HPP

#include <string>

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

// The text that normalize() leaves, step by step, on any text.
template <class Text = gap_text> std::string reference_normalize(const std::string& original) {
    using size_type = std::string::size_type;
    // 1.
    if (original.empty())
        return original;
    Text text(original);
    // 2.
    size_type start = 0;
    for (;;) {
        // 3.
        size_type p = start;
        while (p < text.size() && !slash_dot_dot_at(text, p))
            ++p;
        if (p == text.size())
            break;
        // 4.
        if ((p == 2 && text[0] == '.' && text[1] == '.') ||
            (p >= 3 && slash_dot_dot_at(text, p - 3))) {
            start = p + 3;
            continue;
        }
        // 5.
        size_type removal_end = p + 3;
        if (removal_end < text.size()) {
            if (text[removal_end] != '/') {
                start = p + 3;
                continue;
            }
            removal_end = p + 4;
        }
        // 6.
        size_type removal_start = 0;
        if (p == 0) {
            removal_start = 1;
        } else {
            for (size_type i = p; i-- > 0;)
                if (text[i] == '/') {
                    removal_start = i + 1;
                    break;
                }
        }
        // 7.
        text.erase(removal_start, removal_end - removal_start);
        // 8.
        start = removal_start == 0 ? 0 : removal_start - 1;
    }
    // 9.
    std::string result = as_string(text);
    if (result.empty())
        result = ".";
    else if (result.size() > 1 && result.back() == '/')
        result.pop_back();
    // 10.
    return result;
}

} // namespace test_support

#endif // KETRA_FS_PATH_REFERENCE_HPP
