// A planned archive as the source of an upload, made while it is read.
#pragma once

#include "app/offer_source.hpp"
#include "zip/archive.hpp"

#include <memory>

namespace app {

class ArchiveSource final : public OfferSource {
public:
    // The plan is shared: it stays as long as the upload that reads it.
    explicit ArchiveSource(std::shared_ptr<const zip::Plan> plan)
        : plan_(std::move(plan)), reader_(*plan_) {}
    std::size_t read(char* out, std::size_t size, std::error_code& error) override {
        return reader_.read(out, size, error);
    }
    std::uint64_t size(std::error_code&) const override { return plan_->size(); }
    const std::shared_ptr<const zip::Plan>& plan() const { return plan_; }
    // zip::Error::changed when a member that must be read again differs from the plan.
    std::error_code seek(std::uint64_t offset) override { return reader_.seek(offset); }

private:
    std::shared_ptr<const zip::Plan> plan_;
    zip::ArchiveReader reader_;
};

} // namespace app
