// One process-wide instance of a replaceable service (the Internet Config, the scrap, the
// menus, ...): the real one, made on first use, unless a test installed another.
#pragma once

#include <memory>
#include <utility>

namespace qd::carbon {

template <class Service> class ServiceSlot {
public:
    using Factory = std::unique_ptr<Service> (*)();

    explicit constexpr ServiceSlot(Factory make_real) : make_real_(make_real) {}

    Service &get() {
        if (!current_)
            current_ = make_real_();
        return *current_;
    }
    // Null goes back to the real one (made again on next use). Returns the previous one.
    std::unique_ptr<Service> set(std::unique_ptr<Service> service) {
        return std::exchange(current_, std::move(service));
    }

private:
    Factory make_real_;
    std::unique_ptr<Service> current_;
};

// Installs a service for the lifetime of the object. `Set` is the service's setter.
template <class Service, std::unique_ptr<Service> (*Set)(std::unique_ptr<Service>)>
class ScopedService {
public:
    explicit ScopedService(std::unique_ptr<Service> service) : previous_(Set(std::move(service))) {}
    ~ScopedService() { Set(std::move(previous_)); }
    ScopedService(const ScopedService &) = delete;
    ScopedService &operator=(const ScopedService &) = delete;

private:
    std::unique_ptr<Service> previous_;
};

} // namespace qd::carbon
