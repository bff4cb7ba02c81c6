#pragma once

#include <exception>
#include <string>

// Thrown by the RSA routines: the failing operation and the crypto library's text for it.
class crypt_exception : public std::exception
{
public:
    explicit crypt_exception(std::string message)
        : m_Message(std::move(message))
    {
    }

    const char* what() const noexcept override { return m_Message.c_str(); }

private:
    std::string m_Message;
};
