// A configuration model for tests of its callers: every method answers the
// error "not part of this test double". A test derives from it and
// overrides the methods it expects to be called.
#ifndef ZEL_MODELS_CONFIGURATION_TESTING_H_
#define ZEL_MODELS_CONFIGURATION_TESTING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "models/configuration/configuration_model.h"

namespace models::configuration::testing {

// The overrides do not call one another, unlike the real model: DeployConfiguration here never
// reaches a DeployToDevice that a test has overridden, so the test must override the very method
// its caller uses. A pure virtual method added to the interface needs an override here too, or the
// doubles derived from this class become abstract and stop compiling.
class ConfigurationModelStub : public IConfigurationModel {
 public:
  // One source for the error, so all methods fail with the same text. Methods answering a Result
  // rely on its implicit conversion from base::Error. Being static and public, it can also be used
  // by a derived test without an object.
  static base::Error NotInDouble() { return base::Error("not part of this test double"); }

  base::Result<std::string> AssociatedConfigurationIdFor(std::int64_t, std::int64_t) override {
    return NotInDouble();
  }
  base::Result<std::vector<domains::Configuration>> ConfigurationsForDevice(std::int64_t, std::int64_t) override {
    return NotInDouble();
  }
  // The first two numbers are the user id and then the device id, as the set-up code passes them.
  // Both have the same type, so an override that swaps them still compiles.
  base::Result<domains::Configuration> Create(std::int64_t, std::int64_t, const std::string&, std::int64_t,
                                              const std::string&, const std::string&, const std::string&,
                                              const std::vector<std::string>&,
                                              const std::vector<domains::Binding>&) override {
    return NotInDouble();
  }
  // Differs from Create in its parameters: the template's UUID comes first and there is no list of
  // strings before the bindings.
  base::Result<domains::Configuration> CreateImmutable(const std::string&, std::int64_t, std::int64_t,
                                                       const std::string&, std::int64_t, const std::string&,
                                                       const std::string&, const std::string&,
                                                       const std::vector<domains::Binding>&) override {
    return NotInDouble();
  }
  base::Result<domains::Configuration> CreateWithoutDeploy(std::int64_t, std::int64_t, const std::string&,
                                                           std::int64_t, const std::string&, const std::string&,
                                                           const std::string&, const std::vector<std::string>&,
                                                           const std::vector<domains::Binding>&) override {
    return NotInDouble();
  }
  base::Error DeleteConfiguration(const std::string&) override { return NotInDouble(); }
  // The last number is the last-deployed flag, where 1 moves the mark; an override that records
  // calls can check it to see whether the mark was asked for.
  base::Error DeployConfiguration(const std::string&, std::int64_t, std::int64_t) override { return NotInDouble(); }
  base::Error DeployDefaultIfNothingDeployed(std::int64_t) override { return NotInDouble(); }
  base::Error DeployLastDeployedConfiguration(std::int64_t, std::int64_t) override { return NotInDouble(); }
  base::Error DeployLastDeployedIfActiveChanged(std::int64_t, std::int64_t) override { return NotInDouble(); }
  // The two flags are doPostDeploy and then force.
  base::Error DeployToDevice(const domains::Configuration&, bool, bool) override { return NotInDouble(); }
  base::Result<domains::Configuration> Find(const std::string&) override { return NotInDouble(); }
  base::Result<domains::Configuration> FindNonDeleted(const std::string&) override { return NotInDouble(); }
  base::Error ForceDeployLastActiveConfiguration(std::int64_t, std::int64_t, bool) override { return NotInDouble(); }
  base::Error ForceDeployLastDeployedConfiguration(std::int64_t, std::int64_t, bool) override {
    return NotInDouble();
  }
  // Spelled out because the Result holds a bool: the value true is given along with the error. In
  // the real model true means that configurations already existed, so a caller under test has to
  // look at the error first.
  base::Result<bool> InitConfigsforDevice(std::int64_t, std::int64_t) override {
    return base::Result<bool>(true, NotInDouble());
  }
  base::Result<std::vector<domains::ImmutableConfiguration>> InitImmutableConfigsForDevice(std::int64_t,
                                                                                          std::int64_t) override {
    return NotInDouble();
  }
  base::Result<std::vector<domains::InitialConfiguration>> InitInitialConfigsForDevice(std::int64_t,
                                                                                      std::int64_t) override {
    return NotInDouble();
  }
  base::Error RunOnDeployZelCommand(const domains::Configuration&) override { return NotInDouble(); }
  base::Error Update(const domains::Configuration&) override { return NotInDouble(); }
  base::Error UpdateAndDeploy(std::int64_t, const domains::Configuration&) override { return NotInDouble(); }
  base::Result<ConfigurationValidations> ValidateConfiguration(std::int64_t,
                                                               const domains::Configuration&) override {
    return NotInDouble();
  }
};

}  // namespace models::configuration::testing

#endif  // ZEL_MODELS_CONFIGURATION_TESTING_H_
