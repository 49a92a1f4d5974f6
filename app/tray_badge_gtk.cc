/*
 * Draws the delivery light onto the tray picture and points the indicator at the result.
 * picture_name gives each light its icon name, and badged_picture decodes the PNG, paints a
 * white-ringed dot in the corner and encodes it again. Tray::show_light writes that PNG beside the
 * plain icon and falls back to the plain name when any step fails.
 */
#include "app/tray_badge_gtk.h"

#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <cmath>
#include <filesystem>

#include "app/tray_gtk.h"
#include "app/tray_icon.h"

namespace drovik::gtk {
namespace {

struct Rgb {
  double r, g, b;
};

// Cairo's write callback appends each chunk to the std::string passed as closure and never reports
// failure.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Green and unknown share the plain name, so show_light writes no file for them.
std::string picture_name(const std::string& plain_name, HealthLight light) {
  switch (light) {
    case HealthLight::yellow: return plain_name + "-yellow";
    case HealthLight::red: return plain_name + "-red";
    case HealthLight::green:
    case HealthLight::unknown: return plain_name;
  }
  // Reached only for a value outside the enum.
  return plain_name;
}

std::string badged_picture(GBytes* picture, HealthLight light) {
  // A null picture gets no badge, and neither does a green or unknown light.
  if (!picture || (light != HealthLight::yellow && light != HealthLight::red)) return {};
  GInputStream* stream = g_memory_input_stream_new_from_bytes(picture);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  // Bytes that do not decode as an image also give an empty result.
  if (!pixbuf) return {};
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  // The decoded picture is painted first at full size, so the badge lands on top of it.
  gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
  cairo_paint(cr);
  g_object_unref(pixbuf);

  // A dot in the lower right corner, ringed in white so it reads on dark and
  // light panels alike; big enough to see at 16 px.
  const double size = std::min(width, height);
  // For a 22 × 22 picture the radius is 4.84, the ring adds 1.1, and the centre sits at 22 - 4.84
  // - 0.66 = 16.5 on both axes, so the outer 0.44 px of the white ring is clipped at the edge.
  const double radius = size * 0.22;
  const double cx = width - radius - size * 0.03;
  const double cy = height - radius - size * 0.03;
  // Red gets a red dot; yellow, the only other light that reaches this point, gets amber.
  const Rgb fill = light == HealthLight::red ? Rgb{0.85, 0.19, 0.15} : Rgb{0.96, 0.70, 0.0};
  // The white disc goes first and is larger than the coloured one drawn over it, which leaves a
  // ring size × 0.05 wide.
  cairo_arc(cr, cx, cy, radius + size * 0.05, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, fill.r, fill.g, fill.b);
  cairo_fill(cr);
  cairo_destroy(cr);

  std::string png;
  // A failed encode gives an empty string, as a failed decode does.
  const bool written = cairo_surface_write_to_png_stream(surface, append_png, &png) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written ? png : std::string();
}

void Tray::show_light(HealthLight light) {
  // The light is stored before the indicator check, so build() can show it once the indicator
  // exists.
  light_ = light;
  if (!indicator_) return;
  std::string name = picture_name(icon_name_, light);
  // Only the badged names need a file of their own; build already wrote the plain one.
  if (name != icon_name_) {
    std::string png = badged_picture(icon_png_, light);
    // The only folder offered is the one the plain icon went to, so the indicator's icon theme
    // path finds both pictures.
    const std::filesystem::path folder[] = {icon_dir_};
    // Without a picture of its own the light still shows nowhere wrong: the
    // plain picture stays.
    if (png.empty() || icon_dir_.empty() || !write_tray_icon(png, folder, name + ".png")) name = icon_name_;
  }
  // The description changes along with the picture.
  const char* description = light == HealthLight::red      ? "Drovik: not sending events"
                            : light == HealthLight::yellow ? "Drovik: recent refusals"
                                                           : "Drovik";
  app_indicator_set_icon_full(APP_INDICATOR(indicator_), name.c_str(), description);
}

}  // namespace drovik::gtk
