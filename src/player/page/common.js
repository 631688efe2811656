// Small helpers every module of the page uses, on the main thread and in the picture worker
// alike: no document, no window.
const DASH = "—";

// A failure as the page shows it: "Name: message" for errors, the value itself otherwise.
const textForm = (failure) => String(failure);
const messageOf = (failure) => (failure && failure.message !== undefined ? String(failure.message) : String(failure));
const orDash = (value) => (value === undefined || value === null || value === "" ? DASH : String(value));
const numberOr = (value, fallback) => (typeof value === "number" && Number.isFinite(value) ? value : fallback);
