#include "Renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace Demo
{
namespace
{
constexpr double kPi = 3.14159265358979323846;

Point3 operator-(const Point3& a, const Point3& b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Point3 operator+(const Point3& a, const Point3& b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Point3 operator*(const Point3& a, double s)
{
    return {a.x * s, a.y * s, a.z * s};
}
double Dot(const Point3& a, const Point3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
Point3 Cross(const Point3& a, const Point3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Point3 Normalized(const Point3& a)
{
    const double length = std::sqrt(Dot(a, a));
    return length > 0 ? a * (1.0 / length) : Point3{0, 0, 0};
}

// Camera space: x right, y up, z the distance in front of the eye.
class Projector
{
public:
    Projector(const Camera& camera, double x, double y, double w, double h)
        : m_eye(camera.eye), m_cx(x + w / 2), m_cy(y + h / 2)
    {
        m_forward = Normalized(camera.target - camera.eye);
        m_right = Normalized(Cross(m_forward, Point3{0, 1, 0}));
        m_up = Cross(m_right, m_forward);
        m_focal = (h / 2) / std::tan(camera.fovDegrees * kPi / 360.0);
    }

    Point3 ToCamera(const Point3& p) const
    {
        const Point3 d = p - m_eye;
        return {Dot(d, m_right), Dot(d, m_up), Dot(d, m_forward)};
    }
    // Screen position of a camera-space point with z > 0.
    void ToScreen(const Point3& c, double& sx, double& sy) const
    {
        sx = m_cx + m_focal * c.x / c.z;
        sy = m_cy - m_focal * c.y / c.z;
    }
    // A direction (or offset) in camera space.
    Point3 ToCameraDirection(const Point3& d) const
    {
        return {Dot(d, m_right), Dot(d, m_up), Dot(d, m_forward)};
    }
    double PixelsPerUnit(double depth) const { return m_focal / std::max(depth, kNear); }
    double Focal() const { return m_focal; }
    const Point3& Eye() const { return m_eye; }

    static constexpr double kNear = 0.05;

private:
    Point3 m_eye, m_forward, m_right, m_up;
    double m_cx, m_cy, m_focal;
};

// Light from the upper left, a little in front of the scene.
const Point3 kLight = Normalized(Point3{-0.5, 0.9, 0.6});

Colour Shade(const Colour& base, const Point3& normal, const Point3& toEye)
{
    const double diffuse = std::max(0.0, Dot(normal, kLight));
    const Point3 half = Normalized(kLight + Normalized(toEye));
    const double specular = std::pow(std::max(0.0, Dot(normal, half)), 40.0) * 0.25;
    const double k = 0.34 + 0.66 * diffuse;
    return {std::min(1.0, base.r * k + specular), std::min(1.0, base.g * k + specular),
            std::min(1.0, base.b * k + specular)};
}

// Liquid: light comes through it and off the sky, so faces turned from the
// light stay brighter than an opaque surface's would, and the highlight is
// sharper and stronger (a wet surface).
Colour ShadeLiquid(const Colour& base, const Point3& normal, const Point3& toEye)
{
    const double diffuse = std::max(0.0, Dot(normal, kLight));
    const Point3 half = Normalized(kLight + Normalized(toEye));
    const double specular = std::pow(std::max(0.0, Dot(normal, half)), 60.0) * 0.45;
    const double k = 0.6 + 0.4 * diffuse;
    return {std::min(1.0, base.r * k + specular), std::min(1.0, base.g * k + specular),
            std::min(1.0, base.b * k + specular)};
}

// One primitive in painter's order.
struct Primitive
{
    enum Kind
    {
        Triangle,
        Stroke,
        Dot,
        Ball,
        Ellipse,
        Speck
    } kind;
    double depth;
    double sx[3], sy[3];
    double width;      // pixels (stroke width or dot radius)
    Colour colour;     // strokes and dots
    Colour corners[3]; // triangles: shaded per corner and blended across
    double opacity;    // specks
    // Ellipses: the unit disk maps to the screen ellipse by x = T d + (sx[0], sy[0])
    // (T row-major); the shading is a radial gradient in disk coordinates from
    // the brightest point (focal) out to the rim.
    double transform[4];
    double focal[2];
    Colour stops[7];
};

// Where along the gradient (0 at the brightest point, 1 at the rim) an
// ellipse's shading is sampled; denser towards the rim, where it changes fastest.
constexpr double kEllipseStops[7] = {0.0, 0.3, 0.55, 0.75, 0.88, 0.96, 1.0};

bool Visible(const Point3& c)
{
    return c.z > Projector::kNear;
}

void DrawBackground(cairo_t* cr, double x, double y, double w, double h)
{
    cairo_pattern_t* sky = cairo_pattern_create_linear(0, y, 0, y + h);
    cairo_pattern_add_color_stop_rgb(sky, 0.0, 0.80, 0.87, 0.95);
    cairo_pattern_add_color_stop_rgb(sky, 1.0, 0.97, 0.97, 0.96);
    cairo_rectangle(cr, x, y, w, h);
    cairo_set_source(cr, sky);
    cairo_fill(cr);
    cairo_pattern_destroy(sky);
}

// Clips the segment a-b (camera space) to the near plane; false if nothing is left.
bool ClipNear(Point3& a, Point3& b)
{
    const double n = Projector::kNear;
    if (a.z <= n && b.z <= n)
        return false;
    if (a.z < n)
        a = a + (b - a) * ((n - a.z) / (b.z - a.z));
    else if (b.z < n)
        b = b + (a - b) * ((n - b.z) / (a.z - b.z));
    return true;
}

void DrawFloor(cairo_t* cr, const Projector& projector, const View& view)
{
    const double e = view.floorHalfExtent;
    const double cx = std::round(view.camera.target.x / view.gridSpacing) * view.gridSpacing;
    const double cz = std::round(view.camera.target.z / view.gridSpacing) * view.gridSpacing;
    // Floor plate: a quad split into strips so the near-plane clip stays simple.
    const int strips = 40;
    cairo_set_source_rgb(cr, 0.86, 0.85, 0.82);
    for (int s = 0; s < strips; ++s)
    {
        const double z0 = cz - e + 2 * e * s / strips, z1 = cz - e + 2 * e * (s + 1) / strips;
        const Point3 corners[4] = {{cx - e, view.floorY, z0},
                                   {cx + e, view.floorY, z0},
                                   {cx + e, view.floorY, z1},
                                   {cx - e, view.floorY, z1}};
        bool ok = true;
        double px[4], py[4];
        for (int k = 0; k < 4; ++k)
        {
            const Point3 c = projector.ToCamera(corners[k]);
            if (!Visible(c))
            {
                ok = false;
                break;
            }
            projector.ToScreen(c, px[k], py[k]);
        }
        if (!ok)
            continue;
        cairo_move_to(cr, px[0], py[0]);
        for (int k = 1; k < 4; ++k)
            cairo_line_to(cr, px[k], py[k]);
        cairo_close_path(cr);
        // A hairline of the same colour closes the seams between strips.
        cairo_fill_preserve(cr);
        cairo_set_line_width(cr, 1.0);
        cairo_stroke(cr);
    }
    // Grid lines.
    const int lines = static_cast<int>(std::round(2 * e / view.gridSpacing));
    cairo_set_line_width(cr, 1.0);
    for (int k = 0; k <= lines; ++k)
    {
        const double t = -e + k * view.gridSpacing;
        const bool major = std::fabs(std::remainder(t, 1.0)) < 1e-6;
        cairo_set_source_rgba(cr, 0.45, 0.45, 0.42, major ? 0.55 : 0.25);
        const Point3 ends[2][2] = {{{cx + t, view.floorY, cz - e}, {cx + t, view.floorY, cz + e}},
                                   {{cx - e, view.floorY, cz + t}, {cx + e, view.floorY, cz + t}}};
        for (const auto& end : ends)
        {
            Point3 a = projector.ToCamera(end[0]), b = projector.ToCamera(end[1]);
            if (!ClipNear(a, b))
                continue;
            double ax, ay, bx, by;
            projector.ToScreen(a, ax, ay);
            projector.ToScreen(b, bx, by);
            cairo_move_to(cr, ax, ay);
            cairo_line_to(cr, bx, by);
            cairo_stroke(cr);
        }
    }
}

// Everything dropped straight down onto the floor, filled once so overlaps
// do not darken: the eye reads height and position from it.
void DrawShadows(cairo_t* cr, const Projector& projector, const Drawing& drawing, const View& view)
{
    auto onFloor = [&](const Point3& p, double& sx, double& sy)
    {
        const Point3 c = projector.ToCamera(Point3{p.x, view.floorY, p.z});
        if (!Visible(c))
            return false;
        projector.ToScreen(c, sx, sy);
        return true;
    };
    cairo_new_path(cr);
    for (const Drawing::Surface& surface : drawing.surfaces)
        for (std::size_t t = 0; t + 2 < surface.triangles.size(); t += 3)
        {
            double sx[3], sy[3];
            bool ok = true;
            for (int k = 0; k < 3; ++k)
                ok = ok && onFloor(drawing.points[surface.triangles[t + k]], sx[k], sy[k]);
            if (!ok)
                continue;
            // Same orientation for every triangle so the nonzero fill covers the union.
            const double area = (sx[1] - sx[0]) * (sy[2] - sy[0]) - (sx[2] - sx[0]) * (sy[1] - sy[0]);
            const int order[3] = {0, area >= 0 ? 1 : 2, area >= 0 ? 2 : 1};
            cairo_move_to(cr, sx[order[0]], sy[order[0]]);
            cairo_line_to(cr, sx[order[1]], sy[order[1]]);
            cairo_line_to(cr, sx[order[2]], sy[order[2]]);
            cairo_close_path(cr);
        }
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_set_source_rgba(cr, 0.2, 0.2, 0.25, 0.22);
    cairo_fill(cr);

    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (const Drawing::Line& line : drawing.lines)
    {
        bool started = false;
        double depth = 1;
        for (int index : line.indices)
        {
            double sx, sy;
            if (!onFloor(drawing.points[index], sx, sy))
            {
                started = false;
                continue;
            }
            depth =
                projector.ToCamera(Point3{drawing.points[index].x, view.floorY, drawing.points[index].z}).z;
            if (started)
                cairo_line_to(cr, sx, sy);
            else
                cairo_move_to(cr, sx, sy);
            started = true;
        }
        cairo_set_line_width(cr, std::max(1.5, line.width * projector.PixelsPerUnit(depth)));
        cairo_set_source_rgba(cr, 0.2, 0.2, 0.25, 0.22);
        cairo_stroke(cr);
    }
}

// A line piece between two camera-space points, clipped at the near plane;
// `width` is in world units and shrinks with distance.
void PushStroke(std::vector<Primitive>& out, const Projector& projector, Point3 a, Point3 b, double width,
                const Colour& colour)
{
    if (!ClipNear(a, b))
        return;
    Primitive p;
    p.kind = Primitive::Stroke;
    p.depth = (a.z + b.z) / 2;
    projector.ToScreen(a, p.sx[0], p.sy[0]);
    projector.ToScreen(b, p.sx[1], p.sy[1]);
    p.width = std::max(1.0, width * projector.PixelsPerUnit(p.depth));
    p.colour = colour;
    out.push_back(p);
}

double Component(const Point3& p, int k)
{
    return k == 0 ? p.x : k == 1 ? p.y : p.z;
}

double Luminance(const Colour& c)
{
    return 0.3 * c.r + 0.59 * c.g + 0.11 * c.b;
}

// Projects an ellipsoid to its screen ellipse and samples its shading.
//
// Near its centre the perspective projection is close to its linear part J,
// so the ellipsoid c + M s (|s| <= 1, M the semi-axes as columns) covers the
// ellipse c' + A s with A = J M, whose shape is A A^T = T T^T, T the symmetric
// square root. With A = T Q the rows of Q are orthonormal in s-space: the disk
// point d on the screen is the unit-sphere point s = Q^T d + sqrt(1 - |d|^2) w,
// w the unit null vector of Q taken on the eye's side. The surface normal
// there is M^-T s = sum_k s_k a_k / |a_k|^2, which makes a flattened ellipsoid
// shade almost flat (its normal is its short axis nearly everywhere) and a
// round one shade like a ball. A cairo radial gradient from the brightest
// point to the rim carries colours sampled on that model: one fill each.
bool ProjectEllipsoid(const Projector& projector, const Drawing::Ellipsoid& e, Primitive& p)
{
    const Point3 c = projector.ToCamera(e.centre);
    if (!Visible(c))
        return false;
    double lengths2[3];
    double largest = 0;
    for (int k = 0; k < 3; ++k)
    {
        lengths2[k] = Dot(e.axes[k], e.axes[k]);
        largest = std::max(largest, lengths2[k]);
    }
    if (!(largest > 0))
        return false;
    // Screen y grows downwards.
    const double f = projector.Focal() / c.z;
    const Point3 j0{f, 0, -f * c.x / c.z}, j1{0, -f, f * c.y / c.z};
    double a[2][3];
    for (int k = 0; k < 3; ++k)
    {
        const Point3 axis = projector.ToCameraDirection(e.axes[k]);
        a[0][k] = Dot(j0, axis);
        a[1][k] = Dot(j1, axis);
    }
    const double s00 = a[0][0] * a[0][0] + a[0][1] * a[0][1] + a[0][2] * a[0][2];
    const double s01 = a[0][0] * a[1][0] + a[0][1] * a[1][1] + a[0][2] * a[1][2];
    const double s11 = a[1][0] * a[1][0] + a[1][1] * a[1][1] + a[1][2] * a[1][2];
    // Eigen decomposition of the 2 x 2 shape; semi-axes of at least half a
    // pixel so that an ellipsoid seen edge-on still covers its pixels.
    const double mean = 0.5 * (s00 + s11), diff = 0.5 * (s00 - s11);
    const double root = std::sqrt(diff * diff + s01 * s01);
    const double angle = 0.5 * std::atan2(2 * s01, s00 - s11);
    const double ux = std::cos(angle), uy = std::sin(angle);
    const double r0 = std::max(0.5, std::sqrt(std::max(0.0, mean + root)));
    const double r1 = std::max(0.5, std::sqrt(std::max(0.0, mean - root)));
    // T = U diag(r0, r1) U^T and its inverse.
    const double t[4] = {r0 * ux * ux + r1 * uy * uy, (r0 - r1) * ux * uy, (r0 - r1) * ux * uy,
                         r0 * uy * uy + r1 * ux * ux};
    const double inv[4] = {ux * ux / r0 + uy * uy / r1, (1 / r0 - 1 / r1) * ux * uy,
                           (1 / r0 - 1 / r1) * ux * uy, uy * uy / r0 + ux * ux / r1};
    Point3 q[2];
    for (int r = 0; r < 2; ++r)
        q[r] = Point3{inv[2 * r] * a[0][0] + inv[2 * r + 1] * a[1][0],
                      inv[2 * r] * a[0][1] + inv[2 * r + 1] * a[1][1],
                      inv[2 * r] * a[0][2] + inv[2 * r + 1] * a[1][2]};
    Point3 w = Normalized(Cross(q[0], q[1]));
    if (Dot(w, w) == 0)
        return false;
    // The side of the ellipsoid towards the eye: its camera-space z decreases.
    double towards = 0;
    for (int k = 0; k < 3; ++k)
        towards += Component(w, k) * projector.ToCameraDirection(e.axes[k]).z;
    if (towards > 0)
        w = w * -1.0;

    const Point3 toEye = projector.Eye() - e.centre;
    auto shadeAt = [&](double dx, double dy)
    {
        const double h = std::sqrt(std::max(0.0, 1 - dx * dx - dy * dy));
        const Point3 s = q[0] * dx + q[1] * dy + w * h;
        Point3 normal{0, 0, 0};
        for (int k = 0; k < 3; ++k)
            normal = normal + e.axes[k] * (Component(s, k) / std::max(lengths2[k], 1e-12 * largest));
        return ShadeLiquid(e.colour, Normalized(normal), toEye);
    };
    // The disk point where the normal is `target`, if it is on the visible
    // side (s = M^T target up to scale), else the rim point towards it.
    auto diskPointFacing = [&](const Point3& target, double& dx, double& dy)
    {
        const Point3 s =
            Normalized(Point3{Dot(e.axes[0], target), Dot(e.axes[1], target), Dot(e.axes[2], target)});
        dx = Dot(q[0], s);
        dy = Dot(q[1], s);
        const double radius = std::sqrt(dx * dx + dy * dy);
        if (Dot(w, s) < 0 || radius > 0.95)
        {
            const double scale = radius > 0 ? 0.95 / radius : 0.0;
            dx *= scale;
            dy *= scale;
        }
    };
    double candidates[3][2] = {{0, 0}, {0, 0}, {0, 0}};
    diskPointFacing(kLight, candidates[1][0], candidates[1][1]);
    diskPointFacing(Normalized(kLight + Normalized(toEye)), candidates[2][0], candidates[2][1]);
    double best = -1;
    for (const auto& candidate : candidates)
    {
        const double l = Luminance(shadeAt(candidate[0], candidate[1]));
        if (l > best)
        {
            best = l;
            p.focal[0] = candidate[0];
            p.focal[1] = candidate[1];
        }
    }
    // Each stop: the mean of the model along four rays from the focal point.
    // The rays stop short of the silhouette: a splat's rim lies under its
    // neighbours at a liquid surface, and shading it as an edge would outline
    // every particle instead of the liquid.
    constexpr double kRim = 0.35;
    const double rims[4][2] = {{kRim, 0}, {0, kRim}, {-kRim, 0}, {0, -kRim}};
    for (int k = 0; k < 7; ++k)
    {
        const double s = kEllipseStops[k];
        Colour sum{0, 0, 0};
        for (const auto& rim : rims)
        {
            const Colour shade =
                shadeAt((1 - s) * p.focal[0] + s * rim[0], (1 - s) * p.focal[1] + s * rim[1]);
            sum = {sum.r + shade.r / 4, sum.g + shade.g / 4, sum.b + shade.b / 4};
        }
        p.stops[k] = sum;
    }
    p.kind = Primitive::Ellipse;
    p.depth = c.z;
    projector.ToScreen(c, p.sx[0], p.sy[0]);
    for (int k = 0; k < 4; ++k)
        p.transform[k] = t[k];
    p.width = r0;
    return true;
}

void CollectPrimitives(const Projector& projector, const Drawing& drawing, std::vector<Primitive>& out)
{
    std::vector<Point3> camera(drawing.points.size());
    for (std::size_t i = 0; i < drawing.points.size(); ++i)
        camera[i] = projector.ToCamera(drawing.points[i]);

    for (const Drawing::Surface& surface : drawing.surfaces)
    {
        // Area-weighted vertex normals of this surface, for smooth shading.
        std::vector<Point3> vertexNormals(drawing.points.size(), Point3{0, 0, 0});
        for (std::size_t t = 0; t + 2 < surface.triangles.size(); t += 3)
        {
            const Point3& a = drawing.points[surface.triangles[t]];
            const Point3 n = Cross(drawing.points[surface.triangles[t + 1]] - a,
                                   drawing.points[surface.triangles[t + 2]] - a);
            for (int k = 0; k < 3; ++k)
                vertexNormals[surface.triangles[t + k]] = vertexNormals[surface.triangles[t + k]] + n;
        }
        for (Point3& n : vertexNormals)
            n = Normalized(n);
        for (std::size_t i = 0; i < drawing.normals.size() && i < vertexNormals.size(); ++i)
            vertexNormals[i] = Normalized(drawing.normals[i]);

        for (std::size_t t = 0; t + 2 < surface.triangles.size(); t += 3)
        {
            const int index[3] = {surface.triangles[t], surface.triangles[t + 1], surface.triangles[t + 2]};
            if (!Visible(camera[index[0]]) || !Visible(camera[index[1]]) || !Visible(camera[index[2]]))
                continue;
            const Point3& a = drawing.points[index[0]];
            const Point3& b = drawing.points[index[1]];
            const Point3& c = drawing.points[index[2]];
            const Point3 faceNormal = Normalized(Cross(b - a, c - a));
            const Point3 centre = (a + b + c) * (1.0 / 3.0);
            // Seen from behind: the other side's colour, lit from its own side.
            const bool front = Dot(faceNormal, projector.Eye() - centre) >= 0;
            const double side = front ? 1.0 : -1.0;
            Primitive p;
            p.kind = Primitive::Triangle;
            p.depth = (camera[index[0]].z + camera[index[1]].z + camera[index[2]].z) / 3;
            p.width = 0;
            for (int k = 0; k < 3; ++k)
            {
                projector.ToScreen(camera[index[k]], p.sx[k], p.sy[k]);
                // Across a sharp fold the averaged normal can face the other
                // way; the face's own normal is the better guess there.
                Point3 normal = vertexNormals[index[k]] * side;
                if (Dot(normal, faceNormal * side) < 0.2)
                    normal = faceNormal * side;
                p.corners[k] = Shade(front ? surface.front : surface.back, normal,
                                     projector.Eye() - drawing.points[index[k]]);
            }
            out.push_back(p);
        }
    }

    for (const Drawing::Line& line : drawing.lines)
    {
        for (std::size_t k = 0; k + 1 < line.indices.size(); ++k)
        {
            PushStroke(out, projector, camera[line.indices[k]], camera[line.indices[k + 1]], line.width,
                       line.colour);
        }
        if (line.dotRadius > 0)
            for (int index : line.indices)
            {
                const Point3& c = camera[index];
                if (!Visible(c))
                    continue;
                Primitive p;
                p.kind = Primitive::Dot;
                // Nearer than the strokes that meet here (by more than a
                // segment's depth change), so the dot always sits on top.
                p.depth = c.z - 0.05;
                projector.ToScreen(c, p.sx[0], p.sy[0]);
                p.width = std::max(1.0, line.dotRadius * projector.PixelsPerUnit(c.z));
                p.colour = {line.colour.r * 0.55, line.colour.g * 0.55, line.colour.b * 0.55};
                out.push_back(p);
            }
    }

    for (const Drawing::Ball& ball : drawing.balls)
    {
        const Point3& c = camera[ball.index];
        if (!Visible(c))
            continue;
        Primitive p;
        p.kind = Primitive::Ball;
        p.depth = c.z;
        projector.ToScreen(c, p.sx[0], p.sy[0]);
        p.width = std::max(1.0, ball.radius * projector.PixelsPerUnit(c.z));
        p.colour = ball.colour;
        out.push_back(p);
    }

    for (const Drawing::Ellipsoid& ellipsoid : drawing.ellipsoids)
    {
        Primitive p;
        if (ProjectEllipsoid(projector, ellipsoid, p))
            out.push_back(p);
    }

    for (const Drawing::Speck& speck : drawing.specks)
    {
        const Point3 c = projector.ToCamera(speck.at);
        if (!Visible(c))
            continue;
        Primitive p;
        p.kind = Primitive::Speck;
        p.depth = c.z;
        projector.ToScreen(c, p.sx[0], p.sy[0]);
        p.width = std::max(0.5, speck.radius * projector.PixelsPerUnit(c.z));
        p.colour = speck.colour;
        p.opacity = speck.opacity;
        out.push_back(p);
    }

    for (const Drawing::Segment& segment : drawing.segments)
    {
        // Long scenery lines are cut into pieces so they sort correctly against the scene.
        const int pieces = 16;
        for (int k = 0; k < pieces; ++k)
        {
            PushStroke(out, projector,
                       projector.ToCamera(segment.a + (segment.b - segment.a) * (double(k) / pieces)),
                       projector.ToCamera(segment.a + (segment.b - segment.a) * (double(k + 1) / pieces)),
                       segment.width, segment.colour);
        }
    }
}

void DrawPrimitives(cairo_t* cr, std::vector<Primitive>& primitives)
{
    std::stable_sort(primitives.begin(), primitives.end(),
                     [](const Primitive& a, const Primitive& b) { return a.depth > b.depth; });
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (const Primitive& p : primitives)
    {
        cairo_set_source_rgb(cr, p.colour.r, p.colour.g, p.colour.b);
        switch (p.kind)
        {
        case Primitive::Triangle:
        {
            // First the triangle grown by half a pixel in its mean colour, so
            // that the antialiased seams between neighbours show cloth rather
            // than whatever lies behind; then the smooth shading on top.
            const double cx = (p.sx[0] + p.sx[1] + p.sx[2]) / 3, cy = (p.sy[0] + p.sy[1] + p.sy[2]) / 3;
            cairo_new_path(cr);
            for (int k = 0; k < 3; ++k)
            {
                const double dx = p.sx[k] - cx, dy = p.sy[k] - cy;
                const double length = std::sqrt(dx * dx + dy * dy);
                const double grow = length > 1e-9 ? 0.5 / length : 0.0;
                cairo_line_to(cr, p.sx[k] + dx * grow, p.sy[k] + dy * grow);
            }
            cairo_close_path(cr);
            cairo_set_source_rgb(cr, (p.corners[0].r + p.corners[1].r + p.corners[2].r) / 3,
                                 (p.corners[0].g + p.corners[1].g + p.corners[2].g) / 3,
                                 (p.corners[0].b + p.corners[1].b + p.corners[2].b) / 3);
            cairo_fill(cr);

            cairo_pattern_t* mesh = cairo_pattern_create_mesh();
            cairo_mesh_pattern_begin_patch(mesh);
            cairo_mesh_pattern_move_to(mesh, p.sx[0], p.sy[0]);
            cairo_mesh_pattern_line_to(mesh, p.sx[1], p.sy[1]);
            cairo_mesh_pattern_line_to(mesh, p.sx[2], p.sy[2]);
            for (int k = 0; k < 3; ++k)
                cairo_mesh_pattern_set_corner_color_rgb(mesh, k, p.corners[k].r, p.corners[k].g,
                                                        p.corners[k].b);
            cairo_mesh_pattern_end_patch(mesh);
            cairo_set_source(cr, mesh);
            cairo_move_to(cr, p.sx[0], p.sy[0]);
            cairo_line_to(cr, p.sx[1], p.sy[1]);
            cairo_line_to(cr, p.sx[2], p.sy[2]);
            cairo_close_path(cr);
            cairo_fill(cr);
            cairo_pattern_destroy(mesh);
            break;
        }
        case Primitive::Stroke:
            cairo_move_to(cr, p.sx[0], p.sy[0]);
            cairo_line_to(cr, p.sx[1], p.sy[1]);
            cairo_set_line_width(cr, p.width);
            cairo_stroke(cr);
            break;
        case Primitive::Dot:
            cairo_new_sub_path(cr);
            cairo_arc(cr, p.sx[0], p.sy[0], p.width, 0, 2 * kPi);
            cairo_fill(cr);
            break;
        case Primitive::Ball:
        {
            // Lit from the upper left: a highlight off the centre towards the
            // light, the colour across the body and a darker rim.
            const double r = p.width;
            const double hx = p.sx[0] - 0.35 * r, hy = p.sy[0] - 0.4 * r;
            cairo_pattern_t* shade = cairo_pattern_create_radial(hx, hy, 0.05 * r, p.sx[0], p.sy[0], r);
            const Colour& c = p.colour;
            cairo_pattern_add_color_stop_rgb(shade, 0.0, std::min(1.0, c.r * 0.5 + 0.5),
                                             std::min(1.0, c.g * 0.5 + 0.5), std::min(1.0, c.b * 0.5 + 0.5));
            cairo_pattern_add_color_stop_rgb(shade, 0.45, c.r, c.g, c.b);
            cairo_pattern_add_color_stop_rgb(shade, 1.0, c.r * 0.45, c.g * 0.45, c.b * 0.45);
            cairo_set_source(cr, shade);
            cairo_new_sub_path(cr);
            cairo_arc(cr, p.sx[0], p.sy[0], r, 0, 2 * kPi);
            cairo_fill(cr);
            cairo_pattern_destroy(shade);
            break;
        }
        case Primitive::Ellipse:
        {
            cairo_save(cr);
            cairo_matrix_t toScreen;
            cairo_matrix_init(&toScreen, p.transform[0], p.transform[2], p.transform[1], p.transform[3],
                              p.sx[0], p.sy[0]);
            cairo_transform(cr, &toScreen);
            cairo_pattern_t* shade = cairo_pattern_create_radial(p.focal[0], p.focal[1], 0, 0, 0, 1);
            for (int k = 0; k < 7; ++k)
                cairo_pattern_add_color_stop_rgb(shade, kEllipseStops[k], p.stops[k].r, p.stops[k].g,
                                                 p.stops[k].b);
            cairo_set_source(cr, shade);
            cairo_new_sub_path(cr);
            cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
            cairo_fill(cr);
            cairo_pattern_destroy(shade);
            cairo_restore(cr);
            break;
        }
        case Primitive::Speck:
            cairo_set_source_rgba(cr, p.colour.r, p.colour.g, p.colour.b, p.opacity);
            cairo_new_sub_path(cr);
            cairo_arc(cr, p.sx[0], p.sy[0], p.width, 0, 2 * kPi);
            cairo_fill(cr);
            break;
        }
    }
}

void DrawLabels(cairo_t* cr, const Projector& projector, const Drawing& drawing, double scale)
{
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 14 * scale);
    for (const Drawing::Label& label : drawing.labels)
    {
        const Point3 c = projector.ToCamera(label.at);
        if (!Visible(c))
            continue;
        double sx, sy;
        projector.ToScreen(c, sx, sy);
        cairo_text_extents_t extents;
        cairo_text_extents(cr, label.text.c_str(), &extents);
        cairo_move_to(cr, sx - extents.width / 2, sy);
        cairo_set_source_rgb(cr, 0.15, 0.15, 0.18);
        cairo_show_text(cr, label.text.c_str());
    }
}

void DrawCaption(cairo_t* cr, const std::string& text, double x, double y, double size)
{
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, size);
    cairo_set_source_rgb(cr, 0.12, 0.12, 0.15);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text.c_str());
}

bool Finish(cairo_surface_t* surface, const std::string& path)
{
    cairo_surface_flush(surface);
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS)
    {
        std::fprintf(stderr, "quor_demo: cannot write %s: %s\n", path.c_str(),
                     cairo_status_to_string(status));
        return false;
    }
    return true;
}
} // namespace

void DrawScene(cairo_t* cr, const Drawing& drawing, const View& view, double x, double y, double w, double h)
{
    cairo_save(cr);
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    DrawBackground(cr, x, y, w, h);
    const Projector projector(view.camera, x, y, w, h);
    DrawFloor(cr, projector, view);
    DrawShadows(cr, projector, drawing, view);
    std::vector<Primitive> primitives;
    CollectPrimitives(projector, drawing, primitives);
    DrawPrimitives(cr, primitives);
    DrawLabels(cr, projector, drawing, h / 720.0 * 1.4);
    cairo_restore(cr);
}

bool WritePicture(const std::string& path, const Drawing& drawing, const View& view, const std::string& title,
                  int width, int height)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    DrawScene(cr, drawing, view, 0, 0, width, height);
    DrawCaption(cr, title, 16, 30, 18);
    cairo_destroy(cr);
    return Finish(surface, path);
}

bool WriteStrip(const std::string& path, const std::vector<Drawing>& frames,
                const std::vector<std::string>& captions, const View& view, const std::string& title,
                int cellWidth, int cellHeight)
{
    const int header = 34, footer = 26, gap = 4;
    const int count = static_cast<int>(frames.size());
    const int width = count * cellWidth + (count + 1) * gap;
    const int height = header + cellHeight + footer;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    DrawCaption(cr, title, gap + 6, 23, 16);
    for (int k = 0; k < count; ++k)
    {
        const double x = gap + k * (cellWidth + gap);
        DrawScene(cr, frames[k], view, x, header, cellWidth, cellHeight);
        if (k < static_cast<int>(captions.size()))
        {
            cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
            cairo_set_font_size(cr, 13);
            cairo_text_extents_t extents;
            cairo_text_extents(cr, captions[k].c_str(), &extents);
            cairo_set_source_rgb(cr, 0.2, 0.2, 0.22);
            cairo_move_to(cr, x + (cellWidth - extents.width) / 2, header + cellHeight + 18);
            cairo_show_text(cr, captions[k].c_str());
        }
    }
    cairo_destroy(cr);
    return Finish(surface, path);
}
} // namespace Demo
