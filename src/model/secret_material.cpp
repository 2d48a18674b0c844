#include "model/secret_material.hpp"
#include "platform/base/utf8.hpp"

#include <cstdint>

namespace ostrel::model {

using core::json_type_phrase;

SecretMaterial SecretMaterial::clone() const {
  SecretMaterial c;
  c.access_key_id = access_key_id;
  c.secret_access_key = secret_access_key;
  if (session_token) c.session_token = *session_token;
  return c;
}

bool SecretMaterial::operator==(const SecretMaterial& o) const noexcept {
  return access_key_id == o.access_key_id && secret_access_key == o.secret_access_key &&
         session_token == o.session_token;
}

void wipe_secret_material(SecretMaterial& keys) noexcept {
  keys.access_key_id.clear();
  keys.secret_access_key.clear();
  if (keys.session_token) keys.session_token->clear();
  keys.session_token.reset();
}

void append_json_string(SecretString& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\"");
  std::size_t run = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    char u[7];
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        if (c < 0x20) {
          u[0] = '\\'; u[1] = 'u'; u[2] = '0'; u[3] = '0'; u[4] = kHex[c >> 4]; u[5] = kHex[c & 15]; u[6] = 0;
          esc = u;
        }
    }
    if (esc) {
      out.append(s.substr(run, i - run));
      out.append(esc);
      run = i + 1;
    }
  }
  out.append(s.substr(run));
  out.append("\"");
}

namespace {

void append_utf8(SecretString& out, std::uint32_t cp) {
  char b[4];
  std::size_t n;
  if (cp < 0x80) { b[0] = static_cast<char>(cp); n = 1; }
  else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6)); b[1] = static_cast<char>(0x80 | (cp & 0x3F)); n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12)); b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F)); n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18)); b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(std::string_view(b, n));
  secure_zero(b, sizeof b);
}

// A small JSON reader for the one flat record kept in the keyring. Strings of the three members
// are decoded straight into SecretStrings; other values are only skipped.
class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  std::expected<SecretMaterial, std::string> read_record() {
    SecretMaterial keys;
    bool have_id = false, have_secret = false, have_token = false;
    ws();
    if (!eat('{')) return std::unexpected("invalid type: expected struct SecretMaterial");
    ws();
    if (!eat('}')) {
      for (;;) {
        ws();
        SecretString name;
        if (peek() != '"' || !string(&name)) return std::unexpected(std::string("key must be a string"));
        ws();
        if (!eat(':')) return std::unexpected(std::string("expected `:`"));
        ws();
        std::string_view n = name.view();
        SecretString* target = nullptr;
        bool* seen = nullptr;
        if (n == "accessKeyId") { target = &keys.access_key_id; seen = &have_id; }
        else if (n == "secretAccessKey") { target = &keys.secret_access_key; seen = &have_secret; }
        else if (n == "sessionToken") { seen = &have_token; }
        if (seen != nullptr) {
          if (*seen) return std::unexpected("duplicate field `" + std::string(n) + "`");
          *seen = true;
          if (target == nullptr) {  // sessionToken: string or null
            if (literal("null")) {
              keys.session_token.reset();
            } else if (peek() == '"') {
              SecretString tok;
              if (!string(&tok)) return std::unexpected(std::string("invalid string"));
              keys.session_token = std::move(tok);
            } else {
              return std::unexpected(std::string("invalid type: expected a string"));
            }
          } else {
            if (peek() != '"') return std::unexpected(std::string("invalid type: expected a string"));
            if (!string(target)) return std::unexpected(std::string("invalid string"));
          }
        } else if (!skip_value(0)) {
          return std::unexpected(std::string("invalid value"));
        }
        ws();
        if (eat(',')) continue;
        if (eat('}')) break;
        return std::unexpected(std::string("expected `,` or `}`"));
      }
    }
    ws();
    if (p_ != t_.size()) return std::unexpected(std::string("trailing characters"));
    if (!have_id) return std::unexpected(std::string("missing field `accessKeyId`"));
    if (!have_secret) return std::unexpected(std::string("missing field `secretAccessKey`"));
    return keys;
  }

 private:
  int peek() const { return p_ < t_.size() ? static_cast<unsigned char>(t_[p_]) : -1; }
  bool eat(char c) {
    if (peek() == static_cast<unsigned char>(c)) { ++p_; return true; }
    return false;
  }
  void ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }
  bool literal(std::string_view w) {
    if (t_.substr(p_, w.size()) == w) { p_ += w.size(); return true; }
    return false;
  }
  std::optional<std::uint32_t> hex4() {
    if (p_ + 4 > t_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[p_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }
  // Decodes a string into out (or only checks it when out is null).
  bool string(SecretString* out) {
    if (!eat('"')) return false;
    for (;;) {
      if (p_ >= t_.size()) return false;
      auto c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') { ++p_; return true; }
      if (c < 0x20) return false;
      if (c != '\\') {
        std::size_t start = p_;
        while (p_ < t_.size() && t_[p_] != '"' && t_[p_] != '\\' &&
               static_cast<unsigned char>(t_[p_]) >= 0x20)
          ++p_;
        if (out) out->append(t_.substr(start, p_ - start));
        continue;
      }
      ++p_;
      if (p_ >= t_.size()) return false;
      char e = t_[p_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          auto u = hex4();
          if (!u) return false;
          std::uint32_t cp = *u;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u")) return false;
            auto lo = hex4();
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          if (out) append_utf8(*out, cp);
          continue;
        }
        default:
          return false;
      }
      if (out) out->append(std::string_view(&plain, 1));
    }
  }
  bool skip_value(int depth) {
    if (depth > 64) return false;
    ws();
    int c = peek();
    if (c == '"') return string(nullptr);
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++p_;
      ws();
      if (eat(close)) return true;
      for (;;) {
        ws();
        if (c == '{') {
          if (!string(nullptr)) return false;
          ws();
          if (!eat(':')) return false;
        }
        if (!skip_value(depth + 1)) return false;
        ws();
        if (eat(',')) continue;
        return eat(close);
      }
    }
    if (literal("true") || literal("false") || literal("null")) return true;
    // Number.
    std::size_t start = p_;
    eat('-');
    if (eat('0')) {
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++p_;
    } else {
      return false;
    }
    if (eat('.')) {
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++p_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++p_;
    }
    return p_ > start;
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

}  // namespace

void write_secret_material(const SecretMaterial& keys, SecretString& out) {
  out.append("{\"accessKeyId\":");
  append_json_string(out, keys.access_key_id.view());
  out.append(",\"secretAccessKey\":");
  append_json_string(out, keys.secret_access_key.view());
  if (keys.session_token) {
    out.append(",\"sessionToken\":");
    append_json_string(out, keys.session_token->view());
  }
  out.append("}");
}

std::expected<SecretMaterial, std::string> parse_secret_material_text(std::string_view text) {
  if (!utf8_valid(text)) return std::unexpected(std::string("invalid UTF-8"));
  return Reader(text).read_record();
}

}  // namespace ostrel::model

namespace ostrel {

using core::json_type_phrase;
using model::SecretMaterial;

std::expected<SecretMaterial, std::string> JsonCodec<SecretMaterial>::read(const Json& v) {
  if (!v.is_object())
    return std::unexpected("invalid type: " + std::string(json_type_phrase(v)) +
                           ", expected struct SecretMaterial");
  SecretMaterial keys;
  bool have_id = false, have_secret = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Json& val = it.value();
    if (k == "accessKeyId" || k == "secretAccessKey") {
      bool& seen = k == "accessKeyId" ? have_id : have_secret;
      if (seen) return std::unexpected("duplicate field `" + k + "`");
      seen = true;
      if (!val.is_string())
        return std::unexpected("invalid type: " + std::string(json_type_phrase(val)) +
                               ", expected a string");
      (k == "accessKeyId" ? keys.access_key_id : keys.secret_access_key) =
          SecretString(val.get_ref<const std::string&>());
    } else if (k == "sessionToken") {
      if (val.is_null()) continue;
      if (!val.is_string())
        return std::unexpected("invalid type: " + std::string(json_type_phrase(val)) +
                               ", expected a string");
      keys.session_token = SecretString(val.get_ref<const std::string&>());
    }
  }
  if (!have_id) return std::unexpected(std::string("missing field `accessKeyId`"));
  if (!have_secret) return std::unexpected(std::string("missing field `secretAccessKey`"));
  return keys;
}

}  // namespace ostrel

namespace ostrel::model {

std::expected<std::optional<SecretMaterial>, std::string> read_secret_material(const Json& v) {
  if (v.is_null()) return std::optional<SecretMaterial>{};
  auto r = JsonCodec<SecretMaterial>::read(v);
  if (!r) return std::unexpected(r.error());
  return std::optional<SecretMaterial>(std::move(*r));
}

Json secret_material_to_json(const SecretMaterial& keys) {
  Json o = Json::object();
  // Built in place from the views: no temporary std::string is left holding the keys.
  o["accessKeyId"] = keys.access_key_id.view();
  o["secretAccessKey"] = keys.secret_access_key.view();
  if (keys.session_token) o["sessionToken"] = keys.session_token->view();
  return o;
}

}  // namespace ostrel::model
