/*
 * Holds a fixed set of labels and answers whether a given text is one of them. The labels are kept
 * as one block of text, which is cut into an array of views during compilation and then searched
 * by halving. Compile-time checks guard the block's byte length, the shape and number of its
 * lines, and their strict order, so a bad edit stops the build instead of making lookups miss.
 * Nothing is allocated or changed at run time, so any thread may ask without a lock.
 */
#pragma once
// The labels a legacy dosha placement may name, held as the one text the legacy
// interface carried: one label per line, every line ended by CR LF, lines in
// ascending byte order.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace vk::migration {

// A new label goes in at its place in byte order, not alphabetical order, and the line count and
// byte length asserted below must change with it. Capitals sort before small letters, so "DG /
// generator" stands before "Diagonal / angled / skewed wall". A space sorts before a closing
// bracket, so "Brahmasthān (centre / Ākāśa)" comes before "Brahmasthān (centre)". In UTF-8 an
// accented letter sorts after all ASCII ones, which puts "Pūjā / Mandir" after "Production /
// manufacturing floor". Labels that differ only in case, such as "Pūjā / Mandir" and "Pūjā /
// mandir", are separate entries.
inline constexpr std::string_view kLegacyPlacementLabels =
    "AC / cooling / heat-rejecting units\r\n"
    "Accounts / cash / finance\r\n"
    "Accounts / finance / cashier seat\r\n"
    "Adjacent-land / extension purchase\r\n"
    "Aisle / gallery / Brahmasthān flow\r\n"
    "Balcony / verandah\r\n"
    "Bathroom (no WC)\r\n"
    "Beam over bed / stove / seat\r\n"
    "Beehives / apiary\r\n"
    "Biogas plant / gobar-gas\r\n"
    "Boiler / furnace / thermal / kiln / oven\r\n"
    "Boundary wall (S & W)\r\n"
    "Boundary wall / hedge\r\n"
    "Brahmasthān (CENTER)\r\n"
    "Brahmasthān (CENTER) — plot\r\n"
    "Brahmasthān (centre / Ākāśa)\r\n"
    "Brahmasthān (centre)\r\n"
    "Brahmasthān (field center)\r\n"
    "Brahmasthān / CENTER\r\n"
    "Brand / logo / awards wall\r\n"
    "Canteen / kitchen\r\n"
    "Cash counter / till — School A (Kubera / N-NE)\r\n"
    "Cash counter / till — School B (Agni / SE)\r\n"
    "Cash drawer opening direction\r\n"
    "Cash locker / safe\r\n"
    "Cattle shed / gauśālā / dairy\r\n"
    "Children's bedroom\r\n"
    "Chimney\r\n"
    "Conference room / boardroom\r\n"
    "Corner plot: NE-corner (roads N & E)\r\n"
    "Corner plot: NW-corner (roads N & W)\r\n"
    "Corner plot: SE-corner (roads S & E)\r\n"
    "Corner plot: SW-corner (roads S & W)\r\n"
    "Corner-cut by road: NE corner sliced\r\n"
    "Corner-cut by road: SW/SE/NW corner sliced\r\n"
    "Cut / Missing: NE corner\r\n"
    "Cut: N or E side\r\n"
    "Cut: NW corner\r\n"
    "Cut: SE corner\r\n"
    "Cut: SW corner / SW depressed-low\r\n"
    "DG / generator\r\n"
    "Diagonal / angled / skewed wall\r\n"
    "Dining\r\n"
    "Dining room\r\n"
    "Directors / senior management cabins\r\n"
    "Display racks / showcases / almirahs\r\n"
    "Door faces another flat's door\r\n"
    "Door faces lift / staircase / shaft\r\n"
    "Door opens anti-clockwise / into kitchen-toilet-bed\r\n"
    "Drainage / main outlet\r\n"
    "Effluent / waste / scrap / septic / ETP\r\n"
    "Electrical / DB / inverter / heaters / billing power\r\n"
    "Electrical panel / UPS / inverter / generator\r\n"
    "Electrical room / transformer / main panel / energy meter\r\n"
    "Employee workstations (general)\r\n"
    "Equipment repair / welding / blacksmith\r\n"
    "Expansion / open land\r\n"
    "Extended NE corner\r\n"
    "Extended NW corner\r\n"
    "Extended S corner\r\n"
    "Extended SE corner\r\n"
    "Extended SW corner\r\n"
    "Extended W corner\r\n"
    "Extension: NE (Vṛddhi)\r\n"
    "Extension: NW (Vāyavya)\r\n"
    "Extension: SE (Āgneya)\r\n"
    "Extension: SW\r\n"
    "FMCG / fast-turnover entrance (alt)\r\n"
    "Farmhouse / residence\r\n"
    "Fast-moving / ready-for-dispatch produce\r\n"
    "Finished-goods store / dispatch stock\r\n"
    "Flower garden / ornamental\r\n"
    "Fodder / hay / dry-grass store\r\n"
    "Garage / parking\r\n"
    "Generator / transformer / electrical panel\r\n"
    "Godown / store-room / back-stock\r\n"
    "Granary / silo / grain & produce storage\r\n"
    "Greenhouse / polyhouse\r\n"
    "Guest bedroom\r\n"
    "HR / Admin department\r\n"
    "Heavy / expensive / slow-moving goods\r\n"
    "Heavy idle / scrap machinery\r\n"
    "Heavy machinery / press / lathe / final-stage\r\n"
    "Heavy trees / garden\r\n"
    "Internal staircase (duplex)\r\n"
    "Junction: Dead-end / cul-de-sac / half-moon\r\n"
    "Kitchen\r\n"
    "Kitchen (builder-fixed)\r\n"
    "Kitchen-garden / nursery / saplings\r\n"
    "Labour / worker quarters\r\n"
    "Legal / compliance\r\n"
    "Light / fast-moving / FMCG / new arrivals\r\n"
    "Living / drawing room\r\n"
    "Loading–unloading / dispatch bay\r\n"
    "Main door (you control only your leaf)\r\n"
    "Main door / entrance\r\n"
    "Main entrance / front door\r\n"
    "Main entrance / shop facing\r\n"
    "Main gate / entry\r\n"
    "Main gate / produce-out gate\r\n"
    "Mandir / pūjā / God-photos\r\n"
    "Mannequins / hero display / attention-pull\r\n"
    "Manure / compost / cow-dung pit\r\n"
    "Master bedroom\r\n"
    "Mirror\r\n"
    "Mirrors (retail, to 'double' stock)\r\n"
    "Missing / cut E corner\r\n"
    "Missing / cut N corner\r\n"
    "Missing / cut NE corner\r\n"
    "Missing / cut NW corner\r\n"
    "Missing / cut S corner\r\n"
    "Missing / cut SE corner\r\n"
    "Missing / cut SW corner\r\n"
    "Missing / cut W corner\r\n"
    "Open sump / underground water storage\r\n"
    "Overall field slope & water-flow (master)\r\n"
    "Overhead / elevated storage water TANK (heavy static)\r\n"
    "Overhead / loft water tank\r\n"
    "Overhead tank / elevated water\r\n"
    "Overhead water tank\r\n"
    "Owner / MD / CEO cabin\r\n"
    "Owner / MD cabin + admin block\r\n"
    "Owner facing (sleep/desk)\r\n"
    "Owner's seat / cabin / gaddi\r\n"
    "Packaging\r\n"
    "Pantry / cafeteria / kitchenette\r\n"
    "Pantry / eatery cooking (if any)\r\n"
    "Parking — heavy / loaded vehicles\r\n"
    "Parking — light / staff vehicles\r\n"
    "Pesticide / chemical / agro-chemical store\r\n"
    "Plot lower/higher than road\r\n"
    "Plot shape / corners\r\n"
    "Plot shape: Circular / Oval\r\n"
    "Plot shape: Gomukhī (narrow front / wide rear)\r\n"
    "Plot shape: L-shaped\r\n"
    "Plot shape: Many-sided / irregular / kite\r\n"
    "Plot shape: Rectangle\r\n"
    "Plot shape: Square (Samacaturasra)\r\n"
    "Plot shape: Triangular (Trikoṇa)\r\n"
    "Plot shape: Śermukhī (wide front / narrow rear)\r\n"
    "Plot slope / levels\r\n"
    "Pond / lake / reservoir / water-harvesting / percolation pit\r\n"
    "Pooja / meditation / quiet room\r\n"
    "Poultry / small livestock\r\n"
    "Production / manufacturing floor\r\n"
    "Pūjā / Mandir\r\n"
    "Pūjā / mandir\r\n"
    "R&D / lab / QC / testing\r\n"
    "Raw-material store (bulk / slow stock)\r\n"
    "Raw-material store (fast-moving)\r\n"
    "Reception / visitors\r\n"
    "Reception desk + receptionist seat\r\n"
    "Road facing N or E (NE block)\r\n"
    "Road facing S (+E) Āgneya block\r\n"
    "Road facing S+W (Nairṛti block)\r\n"
    "Road facing W (+N) Vāyavya block\r\n"
    "Roads on 3 sides\r\n"
    "Roads on 4 sides (island plot)\r\n"
    "Rotating / movement machinery (mixers, crushers, conveyors, motors)\r\n"
    "Safe / cash locker / tijori\r\n"
    "Safe / tijori / vault / almirah\r\n"
    "Sales & marketing team\r\n"
    "Security / guard cabin\r\n"
    "Septic tank / soak pit\r\n"
    "Server room / IT / data center\r\n"
    "Shared wall carrying neighbour's toilet/kitchen\r\n"
    "Short crops / vegetables / lawn\r\n"
    "Signage / branding / hoarding\r\n"
    "Sleeping head direction\r\n"
    "Slope/Level: NE-high or SW-low (reverse)\r\n"
    "Slope/Level: NE-low & SW-high (Gajapṛṣṭha)\r\n"
    "Slope/Level: S-low / W-low\r\n"
    "Soil colour (varṇa)\r\n"
    "Soil smell / taste test\r\n"
    "Soil water-absorption / density test\r\n"
    "Solar pump / solar PV array\r\n"
    "Staff / salespersons seating\r\n"
    "Staircase\r\n"
    "Staircase / lift core (multi-floor office)\r\n"
    "Storage / almirah / archive / store room\r\n"
    "Store room\r\n"
    "Study / home office\r\n"
    "Study / office\r\n"
    "Surrounding: big tree (peepal / banyan / large)\r\n"
    "Surrounding: cremation / burial ground / slaughterhouse / hospital / jail\r\n"
    "Surrounding: electric pole / transformer / HT line\r\n"
    "Surrounding: sandwiched between two taller plots\r\n"
    "Surrounding: tall building / hill / tower\r\n"
    "Surrounding: temple / mosque / church\r\n"
    "Surrounding: water body (well/pond/river/pool/sea)\r\n"
    "Tall / heavy / deep-rooted trees (orchard canopy)\r\n"
    "Temple / prayer room\r\n"
    "Temple / shrine\r\n"
    "Thorny plants (cactus / acacia)\r\n"
    "Threshing / processing / drying floor (khalihān)\r\n"
    "Till vs entrance (universal)\r\n"
    "Toilet / WC\r\n"
    "Toilet / WC (builder-fixed)\r\n"
    "Toilet / washroom\r\n"
    "Toilet above pūjā / kitchen / bedroom (vertical)\r\n"
    "Tractor / vehicle / moving-implement shed\r\n"
    "Underground water / borewell / sump\r\n"
    "Underground śalya (bones/ash/anthill/termite/snake-hole/rock/scrap)\r\n"
    "Veedhi śūla / road-hit: E (Indra/Sūrya)\r\n"
    "Veedhi śūla / road-hit: N (Kubera)\r\n"
    "Veedhi śūla / road-hit: NE (Īśāna)\r\n"
    "Veedhi śūla / road-hit: NW (Vāyu)\r\n"
    "Veedhi śūla / road-hit: S (Yama)\r\n"
    "Veedhi śūla / road-hit: SE (Agni)\r\n"
    "Veedhi śūla / road-hit: SW (Nairṛti)\r\n"
    "Veedhi śūla / road-hit: W (Varuṇa)\r\n"
    "Waiting area / visitor lounge\r\n"
    "Washrooms / toilets\r\n"
    "Water (RO / cooler / borewell / basin)\r\n"
    "Water inlet / canal intake\r\n"
    "Water source / borewell / underground tank / sump\r\n"
    "Weighbridge\r\n"
    "Well / borewell / tube-well\r\n"
    "Workers' quarters / labour rest\r\n";

// Sets the size of the array, so it must equal the number of lines. If it were too small, the
// split would stop early and drop the last labels; the line count asserted below rules that out.
inline constexpr std::size_t kLegacyPlacementLabelCount = 219;

namespace detail {

// Cuts the text into one view per line without copying. The views point into the literal, which
// lives as long as the program. They are not zero-terminated: reading on from a label's data
// pointer runs into its CR LF and the next label, so use the size as well.
constexpr std::array<std::string_view, kLegacyPlacementLabelCount> split_placement_labels() {
  std::array<std::string_view, kLegacyPlacementLabelCount> lines{};
  std::string_view rest = kLegacyPlacementLabels;
  // The array's size drives the loop, and there is no test for a missing line end here. That
  // relies on the form check below, which proves that the text has exactly this many ended lines.
  for (std::string_view& line : lines) {
    // For the first label `end` is 35, the length of "AC / cooling / heat-rejecting units".
    const std::size_t end = rest.find("\r\n");
    line = rest.substr(0, end);
    // The 2 skips the CR LF. After the first label 37 bytes go, and `rest` starts at "Accounts /
    // cash / finance". After the last label `rest` is empty.
    rest.remove_prefix(end + 2);
  }
  return lines;
}

// Walks the text on its own instead of using the split array, so it can prove what the split takes
// for granted. It returns false at the first bad line.
constexpr bool placement_labels_well_formed() {
  std::size_t lines = 0;
  // `at` is the start of the current line. The loop ends when it reaches the size, which happens
  // only just after a CR LF, so a last line without its ending can't slip through.
  for (std::size_t at = 0; at < kLegacyPlacementLabels.size();) {
    const std::size_t end = kLegacyPlacementLabels.find("\r\n", at);
    // No further CR LF means an unended line, and `end == at` means an empty one. Refusing empty
    // lines also makes the front and back reads further down valid.
    if (end == std::string_view::npos || end == at) return false;
    const std::string_view line = kLegacyPlacementLabels.substr(at, end - at);
    // The search stops at the first CR LF pair, so a lone CR or LF could still sit inside a line.
    // It would join two labels into one that no caller would send.
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
      return false;
    }
    // A stray space at either end is hard to see in the source, yet it would keep the plain label
    // from matching, because lookups compare whole byte strings.
    if (line.front() == ' ' || line.back() == ' ') return false;
    ++lines;
    at = end + 2;
  }
  // An empty text gets this far with zero lines and fails here, as does a line added or removed
  // without changing the count.
  return lines == kLegacyPlacementLabelCount;
}

}  // namespace detail

// Counts bytes, not letters: an accented letter such as ā takes two in UTF-8. The 219 line ends
// make up 438 of the 6926 bytes, leaving 6488 for the labels. This catches a changed spelling that
// keeps the line count, though not a replacement of equal length.
static_assert(kLegacyPlacementLabels.size() == 6926);
static_assert(detail::placement_labels_well_formed());

// The labels one by one, in the text's order.
inline constexpr std::array<std::string_view, kLegacyPlacementLabelCount> kPlacementLabelLines =
    detail::split_placement_labels();

// Lookup by binary search relies on the ascending byte order.
static_assert(std::is_sorted(kPlacementLabelLines.begin(), kPlacementLabelLines.end()) &&
              std::adjacent_find(kPlacementLabelLines.begin(), kPlacementLabelLines.end()) ==
                  kPlacementLabelLines.end());

// True when `label` equals one line of the text exactly (bytes, case-sensitive).
[[nodiscard]] constexpr bool is_placement_label(std::string_view label) noexcept {
  // Needs about eight steps for 219 labels. "Kitchen" is found, while "kitchen", "Kitchen " and
  // "Kitchen" with its CR LF are not, so the caller must pass the label without a line end. An
  // empty text gives false because no line is empty. An accented letter written with other code
  // points also fails to match, even if it looks the same on screen.
  return std::binary_search(kPlacementLabelLines.begin(), kPlacementLabelLines.end(), label);
}

}  // namespace vk::migration
