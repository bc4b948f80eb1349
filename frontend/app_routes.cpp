// Application routes: the current user's applications, their icons and
// associations, and the client's report of the application in front,
// which switches configurations.
#include <string>

#include "frontend/handlers.h"
#include "frontend/wrappers.h"
#include "models/application/application.h"
#include "models/application/application_detector/application_handler.h"
#include "models/user/user.h"

namespace frontend {

namespace detector = models::application::application_detector;

// Turns application requests into calls on the application model and the detector, and wraps what
// they return as an answer. Listing and creating first look up the current user and stop with that
// error if there is none, because both work on that user's id. The association routes take their
// ids as text and parse the application's before calling the model. The rest pass the body or id
// straight on.
HandlerResult allApplications() {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  auto applications = models::application::ApplicationsForUser(user.value.Id);
  return Result("applications", applications.value, applications.error);
}

HandlerResult createApplication(domains::Application& body) {
  base::Result<models::user::User> user = models::user::Current();
  if (!user.ok()) return Failure(user.error);
  base::Result<domains::Application> application = models::application::Create(user.value.Id, body.Name, body.Path);
  return Result("application", application.value, application.error);
}

HandlerResult deployConfigsForApp(domains::Application& body) {
  // The client does not tell the process id.
  detector::ActiveApplicationPathChanged(body.Path, 0);
  return NoValue();
}

Answer associateConfiguration(const std::string& applicationId, const std::string& configId) {
  base::Result<std::int64_t> id = ParseId(applicationId);
  // An id that does not parse ends the request here, before the model is called. The configuration
  // id stays text and is passed on as received.
  if (!id.ok()) return handleResponse("", std::nullopt, id.error);
  return handleResponse("", std::nullopt, models::application::AssociateAppToConfig(id.value, configId));
}

Answer dissociateConfiguration(const std::string& applicationId, const std::string& configId) {
  base::Result<std::int64_t> id = ParseId(applicationId);
  if (!id.ok()) return handleResponse("", std::nullopt, id.error);
  return handleResponse("", std::nullopt, models::application::DissociateAppFromConfig(id.value, configId));
}

HandlerResult deleteApplication(std::int64_t id) {
  base::Error e = models::application::Delete(id);
  return e.failed() ? Failure(e) : NoValue();
}

HandlerResult applicationIcon(domains::Application& body) {
  // The icon comes first because it needs the name the client sent, which is overwritten below.
  base::Result<std::string> icon = detector::CreateApplicationIcon(body.Name, body.Path);
  if (!icon.ok()) return Failure(icon.error);
  body.ImagePath = icon.value;
  base::Result<std::string> name = detector::GetApplicationName(body.Name, body.Path);
  if (!name.ok()) return Failure(name.error);
  body.Name = name.value;
  // The request body doubles as the answer: its path is unchanged, with the name and image path
  // filled in.
  return Value("application", body);
}

}  // namespace frontend
