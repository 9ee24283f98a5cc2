#include "relay/fleet/redis_target.h"

#include <cctype>
#include <fstream>
#include <iterator>

namespace rd::fleet {

Result<RedisTarget> parse_redis_target(std::string_view text) {
    RedisTarget t;
    std::string_view rest = text;
    bool url = false;
    if (rest.starts_with("rediss://")) {
        t.tls = url = true;
        rest.remove_prefix(9);
    } else if (rest.starts_with("redis://")) {
        url = true;
        rest.remove_prefix(8);
    } else if (rest.find("://") != std::string_view::npos) {
        return fail(ErrorKind::InvalidInput, "нужна схема redis:// или rediss://");
    }
    if (url) {
        if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
            const std::string_view user = rest.substr(0, at);
            if (user.find(':') != std::string_view::npos)
                return fail(ErrorKind::InvalidInput,
                            "пароль в адресе не принимается: положите его в файл "
                            "(--redis-password-file ПУТЬ) или в переменную RELAY_REDIS_PASSWORD");
            if (user.empty()) return fail(ErrorKind::InvalidInput, "пустое имя пользователя");
            for (char c : user)
                if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ||
                      c == '.'))
                    return fail(ErrorKind::InvalidInput,
                                "имя пользователя Redis: только буквы, цифры, '-', '_' и '.'");
            t.user = std::string(user);
            rest.remove_prefix(at + 1);
        }
        if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
            const std::string_view db = rest.substr(slash + 1);
            if (db.empty() || db.size() > 5 ||
                db.find_first_not_of("0123456789") != std::string_view::npos)
                return fail(ErrorKind::InvalidInput,
                            "после '/' нужен номер базы Redis (0..99999), а не \"" +
                                std::string(db) + "\"");
            for (char c : db) t.db = t.db * 10 + unsigned(c - '0');
            rest = rest.substr(0, slash);
        }
        if (rest.find_first_of("?#") != std::string_view::npos)
            return fail(ErrorKind::InvalidInput, "параметры в адресе Redis не поддерживаются");
    }
    auto where = redis_address(rest);
    if (!where) return fail(where.error());
    t.where = std::move(*where);
    return t;
}

Result<std::optional<std::string>> load_redis_password(const std::optional<std::string>& file) {
    std::string password;
    if (file) {
        std::ifstream f(*file, std::ios::binary);
        if (!f) return fail(ErrorKind::InvalidInput, "не открыть файл пароля Redis: " + *file);
        password.assign(std::istreambuf_iterator<char>(f), {});
        if (password.ends_with("\r\n"))
            password.resize(password.size() - 2);
        else if (password.ends_with('\n'))
            password.pop_back();
        if (password.empty())
            return fail(ErrorKind::InvalidInput, "файл пароля Redis пуст: " + *file);
    } else if (auto env = get_env("RELAY_REDIS_PASSWORD"); env && !env->empty()) {
        password = *env;
    } else {
        return std::optional<std::string>();
    }
    if (password.find_first_of("\r\n") != std::string::npos)
        return fail(ErrorKind::InvalidInput, "пароль Redis в несколько строк не принимается");
    return std::optional<std::string>(std::move(password));
}

}  // namespace rd::fleet
