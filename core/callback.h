#pragma once

#include <functional>

// Turns a bound member function into a plain function pointer that the engine can store.
// Each (signature, slot, owner) instance has one process-wide binding; binding again replaces
// it, and the returned address stays the same.
template <typename Signature, int Slot, typename Owner>
struct Callback;

template <typename Ret, typename... Args, int Slot, typename Owner>
struct Callback<Ret(Args...), Slot, Owner>
{
    static std::function<Ret(Args...)> func;

    static Ret callback(Args... args) { return func(args...); }

    static Ret (*getCallback(std::function<Ret(Args...)> f))(Args...)
    {
        func = std::move(f);
        return &callback;
    }
};

template <typename Ret, typename... Args, int Slot, typename Owner>
std::function<Ret(Args...)> Callback<Ret(Args...), Slot, Owner>::func;
